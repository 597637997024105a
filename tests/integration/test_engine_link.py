"""The engine link against a live kovix-engine: raw envelopes through Socket, checked through dump."""

from __future__ import annotations

import threading
import time
from pathlib import Path

import pytest

from kovix.proto import kobj_pb2
from kovix.socket import EngineError, Socket

pytestmark = pytest.mark.engine


def envelope(id: int, type: str, name: str = "", **fields) -> kobj_pb2.Kobj:
    kobj = kobj_pb2.Kobj(id=id, type=type, name=name or f"{type}_{id}", **fields)
    return kobj


def text(id: int, content: str | None = None, panel: int | None = None) -> kobj_pb2.Kobj:
    kobj = envelope(id, "Text")
    kobj.text.SetInParent()
    if content is not None:
        kobj.text.str_text = content
    if panel is not None:
        kobj.panel_id.value = panel
    return kobj


def panel(id: int, name: str, inside: int | None = None) -> kobj_pb2.Kobj:
    kobj = envelope(id, "Panel", name)
    kobj.panel.name = name
    if inside is not None:
        kobj.panel_id.value = inside
    return kobj


def command(id: int, type: str, path: str = "", panel_id: int | None = None) -> kobj_pb2.Kobj:
    kobj = envelope(id, type)
    if path:
        kobj.filepath.append(path)
    if panel_id is not None:
        kobj.panel_id.value = panel_id
    return kobj


def test_objects_are_created_and_merged(engine):
    first = text(1, "hello")
    first.transformation["position"].x = 2.0
    assert engine.socket.add_to_q(first, False) is None

    later = text(1)  # an empty payload and no name: the engine keeps what it holds
    later.ClearField("name")
    later.text.font.value = "roboto-mono"
    later.text.font_size.value = 0.0  # a wrapper set to zero still travels
    later.transformation["scale"].y = 3.0
    engine.socket.add_to_q(later, False)

    held = engine.dump()[1]
    assert held["name"] == "Text_1"
    assert held["text"] == {"str_text": "hello", "font": "roboto-mono", "font_size": 0.0}
    assert held["transformation"] == {"position": {"x": 2.0}, "scale": {"y": 3.0}}
    assert "opcode" not in held


def test_panel_membership_follows_panel_id(engine):
    send = engine.socket.add_to_q
    send(panel(10, "left"), False)
    send(panel(11, "right"), False)
    send(text(12, "a", panel=10), False)
    send(text(12, "b"), False)  # no panel_id: stays where it is
    assert engine.dump()[12]["panel_id"] == "10"
    send(text(12, panel=11), False)
    assert engine.dump()[12]["panel_id"] == "11"


def test_remove_takes_the_object_and_its_content(engine):
    send = engine.socket.add_to_q
    send(panel(20, "outer"), False)
    send(panel(21, "inner", inside=20), False)
    send(text(22, "deep", panel=21), False)
    send(text(23, "other"), False)
    send(envelope(22, "Text", opcode=kobj_pb2.REMOVE), False)
    assert list(engine.dump()) == [20, 21, 23]
    send(envelope(20, "Panel", opcode=kobj_pb2.REMOVE), False)
    assert list(engine.dump()) == [23]


def test_wipe_scene_clears_everything(engine):
    send = engine.socket.add_to_q
    send(panel(30, "p"), False)
    send(text(31, "t", panel=30), False)
    keep = envelope(32, "WipeScene")
    keep.wipescene.SetInParent()  # clear false: nothing happens
    send(keep, False)
    assert len(engine.dump()) == 2
    wipe = envelope(32, "WipeScene")
    wipe.wipescene.clear = True
    send(wipe, False)
    assert engine.dump() == {}


def test_save_then_load_loses_nothing(engine, tmp_path: Path):
    send = engine.socket.add_to_q
    send(panel(40, "board"), False)
    label = text(41, "label", panel=40)
    label.text.color.x = 1.0
    label.transformation["position"].z = -10.0
    send(label, False)
    image = envelope(42, "Image")
    image.image.np_bytes = bytes(range(256)) * 64
    image.panel_id.value = 40
    send(image, False)
    before = engine.dump()

    path = tmp_path / "scene.kvx"
    send(command(43, "Save", str(path)), False)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("scene")] == ["scene.kvx"]

    wipe = envelope(44, "WipeScene")
    wipe.wipescene.clear = True
    send(wipe, False)
    reply = send(command(45, "Load", str(path)), False)
    assert engine.dump() == before
    assert reply.id == 45 and list(reply.load.load_tag) == ["board", "Text_41", "Image_42"]
    loaded = [kobj_pb2.Kobj.FromString(raw) for raw in reply.debug.debug_array]
    assert [k.id for k in loaded] == [40, 41, 42]
    assert loaded[2].image.np_bytes == image.image.np_bytes


def test_bundled_form_loads_into_a_panel(engine):
    engine.socket.add_to_q(panel(50, "radio_panel"), False)
    reply = engine.socket.add_to_q(
        command(51, "Load", "forms/components/xai_radio_buttons.kvx", panel_id=50), False
    )
    assert len(reply.debug.debug_array) > 0
    held = engine.dump()
    assert all(k["panel_id"] == "50" for id, k in held.items() if id != 50)


def test_form_question_is_answered(engine):
    send = engine.socket.add_to_q
    send(panel(60, "board"), False)
    send(text(61, "first", panel=60), False)
    send(text(62, "second", panel=60), False)
    query = envelope(63, "Form")
    query.form.type = "panel"
    query.form.has_subform_data = True
    reply = send(query, False)
    assert (reply.id, reply.type, reply.name) == (63, "Form", "Form_63")
    answer = reply.form
    assert list(answer.words) == ["Panel", "board", "board"]
    assert answer.parent_name == "scene"
    assert [list(sub.words) for sub in answer.subforms] == [
        ["Text", "Text_61", "first"],
        ["Text", "Text_62", "second"],
    ]
    assert {sub.parent_name for sub in answer.subforms} == {"board"}
    assert 63 not in engine.dump()  # a query is no scene object


@pytest.mark.parametrize("release", ["command", "stdin"])
def test_debug_send_is_held_until_released(start_engine, release):
    # a timeout far below the hold: the wait must go on for as long as the engine answers pings
    engine = start_engine(auto_release=False, timeout=0.1)
    stop = text(70, "held")
    stop.opcode = kobj_pb2.STOP
    outcome: list[object] = []
    worker = threading.Thread(target=lambda: outcome.append(engine.socket.add_to_q(stop, True)), daemon=True)
    worker.start()
    worker.join(1.5)
    assert worker.is_alive() and outcome == []  # held

    assert engine.dump()[70]["text"]["str_text"] == "held"  # applied, and others are served meanwhile
    if release == "command":
        assert engine.run("release").strip() == "released 1"
    else:
        engine.process.stdin.write(b"\n")
        engine.process.stdin.flush()
    worker.join(5.0)
    assert not worker.is_alive() and outcome == [None]
    # the next answer on the link is its own, not the pong of a liveness ping
    query = envelope(73, "Form")
    query.form.type = "text"
    assert list(engine.socket.add_to_q(query, False).form.words) == ["Text", "Text_70", "held"]


def test_debug_send_with_auto_release_returns_at_once(engine):
    stop = text(71, "go")
    stop.opcode = kobj_pb2.STOP
    outcome: list[object] = []
    # held forever without auto-release: the join is the guard against a hang
    worker = threading.Thread(target=lambda: outcome.append(engine.socket.add_to_q(stop, True)), daemon=True)
    worker.start()
    worker.join(10.0)
    assert not worker.is_alive() and outcome == [None]
    assert engine.dump()[71]["text"]["str_text"] == "go"


@pytest.mark.parametrize("successor", [False, True], ids=["killed", "replaced"])
def test_engine_vanishing_during_a_held_send_raises(start_engine, successor):
    engine = start_engine(auto_release=False, timeout=0.5)
    stop = text(72)
    stop.opcode = kobj_pb2.STOP
    errors: list[BaseException] = []

    def send() -> None:
        try:
            engine.socket.add_to_q(stop, True)
        except ConnectionError as error:
            errors.append(error)

    worker = threading.Thread(target=send, daemon=True)
    worker.start()
    time.sleep(0.3)
    engine.process.kill()
    if successor:  # a new engine on the endpoint answers pings, but holds nothing
        engine.process.wait()
        start_engine(auto_release=False, endpoint=engine.endpoint)
    worker.join(5.0)
    assert not worker.is_alive()
    assert len(errors) == 1 and engine.endpoint in str(errors[0]) and "debug send" in str(errors[0])


def test_no_engine_gives_a_clear_connection_error(tmp_path: Path):
    endpoint = f"ipc://{tmp_path}/nobody.sock"
    sock = Socket(endpoint, timeout=0.5)
    with pytest.raises(ConnectionError) as error:
        sock.add_to_q(text(80, "lost"), False)
    assert endpoint in str(error.value)
    assert "kovix-engine" in str(error.value) and "launch()" in str(error.value)
    sock.close()


class Garbage:
    def SerializeToString(self) -> bytes:
        return b"\xff\xff\xff\xff"


@pytest.mark.parametrize(
    "message, expected",
    [
        (Garbage(), "malformed envelope"),
        (envelope(90, ""), "malformed envelope"),
        (text(91, "x" * (2 << 20)), "larger than the engine's limit"),
        (command(92, "Load", "/nonexistent/scene.kvx"), "cannot open"),
        (command(93, "Save", "/nonexistent/dir/scene.kvx"), "cannot save"),
    ],
    ids=["garbage", "untyped", "oversized", "load-missing", "save-unwritable"],
)
def test_bad_messages_get_an_error_and_the_engine_keeps_serving(engine, message, expected):
    engine.socket.add_to_q(text(94, "kept"), False)
    with pytest.raises(EngineError, match=expected):
        engine.socket.add_to_q(message, False)
        engine.socket.flush()  # a plain send's refusal comes by the flush at the latest
    engine.socket.add_to_q(text(95, "after"), False)
    assert [k["text"]["str_text"] for k in engine.dump().values()] == ["kept", "after"]


def test_shut_view_answers_then_the_engine_exits(engine):
    shut = envelope(99, "ShutView")
    shut.shutview.close = True
    assert engine.socket.add_to_q(shut, False) is None
    assert engine.process.wait(timeout=5) == 0
