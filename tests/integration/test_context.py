"""The engine context against a real engine: launch, factories, load, and a form answered end to end."""

from __future__ import annotations

import threading

import numpy as np
import pytest
import zmq
from standin import answer, split

import kovix
from kovix.proto import engine_pb2
from kovix.render.form import Form
from kovix.socket import CONTROL_FRAME

pytestmark = pytest.mark.engine


def _endpoint(tmp_path):
    return f"ipc://{tmp_path}/ctx.sock"


@pytest.fixture
def launched(tmp_path, monkeypatch):
    from kovix.context import find_engine_binary

    if find_engine_binary() is None:
        pytest.skip("kovix-engine is not installed")
    monkeypatch.setenv("KOVIX_ENGINE", _endpoint(tmp_path))
    ctx = kovix.Context(idle_exit=0.3).launch()
    yield ctx
    ctx.close()
    ctx._stop_engine()


@pytest.mark.parametrize("idle_exit", [-1, float("inf"), float("nan"), 1e300, "10"])
def test_an_idle_limit_the_engine_cannot_take_is_refused(idle_exit):
    with pytest.raises(ValueError, match=r"idle_exit must be a number of seconds from 0 to 1e\+09"):
        kovix.Context(idle_exit=idle_exit)


def test_the_longest_idle_limit_starts_an_engine(tmp_path, monkeypatch):
    from kovix.context import MAX_IDLE_EXIT, find_engine_binary

    if find_engine_binary() is None:
        pytest.skip("kovix-engine is not installed")
    monkeypatch.setenv("KOVIX_ENGINE", _endpoint(tmp_path))
    ctx = kovix.Context(idle_exit=MAX_IDLE_EXIT).launch()
    try:
        assert ctx.socket.ping()
    finally:
        ctx.close()
        ctx._stop_engine()


@pytest.fixture
def engine_dump():
    import json
    import subprocess

    from kovix.context import find_engine_binary

    def dump(ctx):
        out = subprocess.run(
            [find_engine_binary(), "dump", "--endpoint", ctx.endpoint],
            capture_output=True,
            text=True,
            timeout=10,
            check=True,
        ).stdout
        return {int(k["id"]): k for k in json.loads(out).get("kobj_pack", [])}

    return dump


def test_launched_engine_outlives_its_context_until_the_last_client_leaves(launched, tmp_path):
    assert launched.endpoint == _endpoint(tmp_path)
    engine = launched._engine
    assert engine is not None and engine.poll() is None
    # a second context finds the running engine and starts none
    other = kovix.Context(idle_exit=0.3).launch()
    assert other._engine is None
    launched.close()
    other.text("still served").update()  # the starter's close does not end the other's work
    assert engine.poll() is None
    other.close()
    assert engine.wait(timeout=10) == 0  # no client left: it stops after its idle time
    assert not kovix.Context().socket.ping(0.2)


@pytest.fixture
def engine_without_lifetimes(tmp_path):
    """An engine older than the client: it answers pings and refuses every other control request."""
    endpoint = f"ipc://{tmp_path}/old.sock"
    router = zmq.Context.instance().socket(zmq.ROUTER)
    router.bind(endpoint)
    done = threading.Event()

    def serve() -> None:
        while not done.is_set():
            if router.poll(50):
                peer, *frames = router.recv_multipart()
                number, frames = split(frames)
                ping = frames == [CONTROL_FRAME, b""]
                reply = engine_pb2.Reply(alive=True) if ping else engine_pb2.Reply(error="no known command")
                router.send_multipart([peer, answer(number, reply)])

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    yield endpoint
    done.set()
    server.join(5)
    router.close(linger=0)


@pytest.mark.parametrize(
    "kwargs, wish", [({"keep_engine": True}, "to keep running"), ({"idle_exit": 60}, "an idle limit of 60 s")]
)
def test_an_engine_that_cannot_take_the_lifetime_asked_is_named_in_a_warning(
    engine_without_lifetimes, caplog, kwargs, wish
):
    ctx = kovix.Context(engine_without_lifetimes, **kwargs).launch()
    assert f"the engine keeps its own lifetime, not {wish}" in caplog.text
    assert engine_without_lifetimes in caplog.text
    ctx.close()


@pytest.mark.parametrize(
    "endpoint, reason",
    [
        ("ipc://{tmp}/missing/engine.sock", "cannot open the lock file"),
        ("inproc://engine", "serves ipc:// and tcp:// endpoints only"),
    ],
)
def test_launch_failure_carries_the_engine_reason(tmp_path, endpoint, reason):
    from kovix.context import find_engine_binary

    if find_engine_binary() is None:
        pytest.skip("kovix-engine is not installed")
    with pytest.raises(ConnectionError, match=reason):
        kovix.Context(endpoint.format(tmp=tmp_path)).launch()


def test_factories_reach_the_engine(launched, engine_dump):
    panel = launched.panel("board", 0.5, 0.5, 0.0, 0.0)
    panel.update()
    text = launched.text("hello")
    panel.add_kobj(text)
    text.update()
    image = launched.image(np.zeros((2, 3, 3), dtype=np.float32))
    image.send_to(panel).update()
    scene = engine_dump(launched)
    assert set(scene) >= {panel.proto.id, text.proto.id, image.proto.id}
    assert scene[text.proto.id]["text"]["str_text"] == "hello"
    assert set(launched.objects) >= {text.get_name(), image.get_name()}


def test_load_shows_a_bundled_form_in_a_panel(launched, engine_dump):
    panel = launched.panel("xai", 0.3, 0.3, 0.0, 0.0)
    panel.update()
    command = launched.load(
        "forms/components/xai_radio_buttons.kvx", panel, parse_api_tags=False, resolve_absolute_path=False
    )
    loaded = command.get_objects_sorted_by_name()
    assert loaded and all(obj.get_name() for obj in loaded)
    scene = engine_dump(launched)
    for obj in loaded:
        assert obj.proto.id in scene
    # a loaded object can be changed and removed through the script's handle
    loaded[0].delete()
    assert loaded[0].proto.id not in engine_dump(launched)


def test_form_query_is_answered_by_the_engine(launched):
    panel = launched.panel("board", 0.5, 0.5, 0.0, 0.0)
    panel.update()
    text = launched.text("first")
    panel.add_kobj(text)
    text.update()
    form = Form(launched.socket, "panel", True)
    assert not form.has_received()
    form.update()
    assert form.has_received()
    assert list(form.get_words(timeout=1)) == ["Panel", panel.proto.name, "board"]
    (sub,) = form.get_subforms()
    assert list(sub.words) == ["Text", text.get_name(), "first"]
    # the answer is kept until the next send; a later send without a query sends nothing
    form.update()
    assert form.has_received()
