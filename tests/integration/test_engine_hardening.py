"""Hostile or unlucky clients against a live kovix-engine: none can wedge, crash, starve or poison it.

The socket timeouts and join limits are hang guards: an engine that stalls fails the test instead of
hanging it.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest
import zmq

from kovix.proto import engine_pb2, kobj_pb2, snapshot_pb2
from kovix.socket import CONTROL_FRAME, EngineError

from .test_engine_link import command, envelope, text

pytestmark = pytest.mark.engine


def dealer(endpoint: str, **options: int) -> zmq.Socket:
    sock = zmq.Context.instance().socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    for name, value in options.items():
        sock.setsockopt(getattr(zmq, name.upper()), value)
    sock.connect(endpoint)
    return sock


def ask(sock: zmq.Socket, frames: list[bytes]) -> engine_pb2.Reply:
    sock.send_multipart(frames)
    assert sock.poll(5000), "the engine did not answer"
    reply = engine_pb2.Reply()
    reply.ParseFromString(sock.recv())
    return reply


def control(command: int) -> list[bytes]:
    return [CONTROL_FRAME, engine_pb2.Control(command=command).SerializeToString()]


def peak_memory(pid: int) -> int:
    """The process's peak resident set, in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc status")


def write_scene(path: Path, objects: list[kobj_pb2.Kobj]) -> str:
    path.write_bytes(snapshot_pb2.Snapshot(kobj_pack=objects).SerializeToString())
    return str(path)


def test_a_client_that_never_reads_does_not_stall_the_others(engine):
    engine.socket.add_to_q(text(1, "x" * 16384), False)
    flooder = dealer(engine.endpoint, rcvhwm=1, sndhwm=0)
    for _ in range(5000):
        flooder.send_multipart(control(engine_pb2.Control.DUMP))
    flooder.send(text(2, "flood over").SerializeToString())
    # Every request of the flooder is handled, while it still reads nothing, and others are answered.
    for _ in range(100):
        if 2 in engine.dump():
            break
    assert 2 in engine.dump()
    assert engine.socket.ping(5)
    flooder.close(linger=0)
    assert engine.socket.ping(5)
    assert "does not read its answers" in engine.log.read_text()


def test_a_frame_far_over_the_limit_is_cut_before_it_is_buffered(engine):
    engine.socket.add_to_q(text(1, "kept"), False)
    big = dealer(engine.endpoint)
    big.send(b"\0" * (64 << 20))  # the engine's limit is 1 MiB
    assert not big.poll(1000)  # its connection is dropped, no answer comes
    assert engine.socket.ping(5)
    assert list(engine.dump()) == [1]
    assert peak_memory(engine.process.pid) < 48 << 20
    big.close()


def chain(n: int) -> list[kobj_pb2.Kobj]:
    objects = [envelope(1, "Panel", "p1")]
    for i in range(2, n + 1):
        objects.append(envelope(i, "Panel", f"p{i}", panel_id={"value": i - 1}))
    return objects


def flat(n: int) -> list[kobj_pb2.Kobj]:
    return [envelope(i, "Text", f"t{i}") for i in range(1, n + 1)]


@pytest.mark.parametrize(
    "layout, n, first_name, subtree_refused, left_after_removing_the_first",
    [(chain, 20000, "p1", True, 0), (flat, 30000, "t1", False, 29999)],
    ids=["chain-20000", "flat-30000"],
)
def test_large_scenes_are_walked_without_recursion_or_quadratic_work(
    start_engine, tmp_path, layout, n, first_name, subtree_refused, left_after_removing_the_first
):
    engine = start_engine("--max-message-bytes", str(8 << 20))
    send = engine.socket.add_to_q
    send(command(100000, "Load", write_scene(tmp_path / "big.kvx", layout(n))), False)

    nobody = envelope(100001, "Form")
    nobody.form.type = "Vertex"
    assert list(send(nobody, False).form.words) == []

    subtree = envelope(100002, "Form")
    subtree.form.type = first_name
    subtree.form.has_subform_data = True
    if subtree_refused:
        with pytest.raises(EngineError, match="deeper than 64 levels"):
            send(subtree, False)
    else:
        assert send(subtree, False).form.words[:2] == ["Text", first_name]

    remove = envelope(1, "Panel")
    remove.opcode = kobj_pb2.REMOVE
    send(remove, False)
    assert len(engine.dump()) == left_after_removing_the_first


def unloadable(kind: str, directory: Path) -> Path:
    if kind == "fifo":
        os.mkfifo(directory / "fifo")
        return directory / "fifo"
    if kind == "over-the-limit":
        (directory / "big.kvx").write_bytes(bytes(2 << 20))  # the engine's limit is 1 MiB
        return directory / "big.kvx"
    return {"stdin": Path("/dev/stdin"), "directory": directory}[kind]


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("fifo", "not a regular file"),
        ("stdin", "not a regular file"),
        ("directory", "not a regular file"),
        ("over-the-limit", "larger than the engine's limit"),
    ],
)
def test_load_refuses_what_is_no_bounded_regular_file(engine, tmp_path, kind, expected):
    engine.socket.add_to_q(text(1, "kept"), False)
    with pytest.raises(EngineError, match=expected):
        engine.socket.add_to_q(command(2, "Load", str(unloadable(kind, tmp_path))), False)
    assert list(engine.dump()) == [1]


def test_save_follows_no_planted_link_and_removes_stale_temporaries(engine, tmp_path):
    engine.socket.add_to_q(text(1, "saved"), False)
    saves = tmp_path / "saves"
    saves.mkdir()
    victim = saves / "victim"
    victim.write_text("precious")
    target = saves / "scene.kvx"
    planted = saves / f"scene.kvx.tmp-{engine.process.pid}"
    planted.symlink_to(victim)
    gone = subprocess.Popen(["true"])
    gone.wait()  # its pid now names no process
    stale = saves / f"scene.kvx.tmp-{gone.pid}-Ab12Cd"
    stale.write_bytes(b"partial")

    engine.socket.add_to_q(command(2, "Save", str(target)), False)
    assert victim.read_text() == "precious"
    assert not stale.exists()
    assert sorted(p.name for p in saves.iterdir()) == sorted(["victim", "scene.kvx", planted.name])
    snapshot = snapshot_pb2.Snapshot()
    snapshot.ParseFromString(target.read_bytes())
    assert [k.text.str_text for k in snapshot.kobj_pack] == ["saved"]


class Raw:
    def __init__(self, data: bytes) -> None:
        self.data = data

    def SerializeToString(self) -> bytes:
        return self.data


def test_an_envelope_the_engine_could_not_write_back_is_refused(engine):
    engine.socket.add_to_q(text(1, "kept"), False)
    # panel_id whose field 1 arrives length-delimited instead of as a number
    mistyped = text(2, "x").SerializeToString() + b"\x42\x03\x0a\x01\x05"
    with pytest.raises(EngineError, match="wrong wire type"):
        engine.socket.add_to_q(Raw(mistyped), False)
        engine.socket.flush()  # a plain send's refusal comes by the flush at the latest
    assert [k["text"]["str_text"] for k in engine.dump().values()] == ["kept"]


def test_append_is_applied_once_and_not_kept(engine, tmp_path):
    chart = envelope(1, "OldChart")
    chart.oldchart.points.extend([1, 2, 3])
    chart.oldchart.append.value = True
    engine.socket.add_to_q(chart, False)
    path = str(tmp_path / "chart.kvx")
    engine.socket.add_to_q(command(2, "Save", path), False)
    for i in range(2):
        engine.socket.add_to_q(command(3 + i, "Load", path), False)
    held = engine.dump()[1]["oldchart"]
    assert held == {"points": [1, 2, 3]}


@pytest.mark.parametrize(
    "body", [b"\x08\x00", b"\x10\x01", b"\x08\x01\x08\x01"], ids=["ping-spelt", "unknown", "twice"]
)
def test_a_control_body_that_is_no_exact_command_is_refused(engine, body):
    sock = dealer(engine.endpoint)
    reply = ask(sock, [CONTROL_FRAME, body])
    assert reply.error and not reply.alive and not reply.dump
    assert ask(sock, control(engine_pb2.Control.PING)).alive
    sock.close()
