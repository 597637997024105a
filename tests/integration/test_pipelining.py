"""Pipelined sends: order, delivery at exit, late refusals, replies to forms, back-pressure, dead engines."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import zmq
from standin import answer, split

from kovix.proto import engine_pb2, kobj_pb2
from kovix.render.form import Form
from kovix.render.panel import Panel
from kovix.render.text import Text
from kovix.socket import MAX_WINDOW, EngineError, Socket

pytestmark = pytest.mark.engine


def text(id: int, content: str) -> kobj_pb2.Kobj:
    kobj = kobj_pb2.Kobj(id=id, type="Text", name=f"Text_{id}")
    kobj.text.str_text = content
    return kobj


def test_engine_applies_envelopes_in_the_order_sent(engine):
    # Removals and re-creations of a few ids: any reordering leaves a different scene.
    expected: dict[int, str] = {}
    for step in range(600):
        id = 1 + step % 5
        if step % 7 == 3:
            removal = kobj_pb2.Kobj(id=id, type="Text", name=f"Text_{id}", opcode=kobj_pb2.REMOVE)
            engine.socket.add_to_q(removal, False)
            expected.pop(id, None)
        else:
            engine.socket.add_to_q(text(id, f"step {step}"), False)
            expected[id] = f"step {step}"
    scene = engine.dump()
    assert {id: k["text"]["str_text"] for id, k in scene.items()} == expected


CHILD = """
import sys
from kovix.render.text import Text
from kovix.socket import Socket

link = Socket(sys.argv[1], timeout=float(sys.argv[2]))
label = Text(link, "start")
padding = "." * int(sys.argv[4])
for step in range(int(sys.argv[3])):
    label.text(f"step {step}{padding}").update()
print(label.proto.id)
"""


def run_child(endpoint: str, timeout: float, count: int, padding: int = 0) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", CHILD, endpoint, str(timeout), str(count), str(padding)],
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize("count, padding", [(10_000, 0), (60, 500_000)], ids=["small", "large"])
def test_script_exiting_at_once_leaves_the_engine_its_last_update(engine, count, padding):
    done = run_child(engine.endpoint, 5, count, padding)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    last = engine.dump()[int(done.stdout)]["text"]["str_text"]
    assert last == f"step {count - 1}" + "." * padding


@pytest.fixture
def refused(engine):
    """A pipelined Text update the engine refuses (a field it does not know)."""
    odd = Text(engine.socket, "odd")
    odd.proto.MergeFromString(b"\xf8\x07\x01")  # field 127, unknown to the engine
    engine.socket.add_to_q(text(1, "first"), False)
    odd.update()
    return odd


def later_sends(link: Socket) -> None:
    for step in range(2 * link.window):
        link.add_to_q(text(2, f"later {step}"), False)


@pytest.mark.parametrize(
    "occasion",
    [Socket.flush, Socket.close, later_sends],
    ids=["flush", "close", "later-send"],
)
def test_late_refusal_names_the_refused_object(engine, refused, occasion):
    with pytest.raises(EngineError) as error:
        occasion(engine.socket)
    message = str(error.value)
    assert f"Text {refused.get_name()!r} (id {refused.proto.id})" in message
    assert "fields this engine does not know" in message
    engine.socket.add_to_q(text(3, "after"), False)
    assert engine.dump()[3]["text"]["str_text"] == "after"  # the engine serves on


def test_form_answer_follows_the_updates_sent_before_it(engine):
    board = Panel(engine.socket, "board", 1, 1, 0, 0, None, 0)
    board.update()
    label = Text(engine.socket, "0").send_to(board)
    for step in range(500):
        label.text(str(step)).update()
    form = Form(engine.socket, "panel", True)
    form.update()
    answer = form.get_received_data()
    assert answer is not None and list(answer.form.words)[:2] == ["Panel", board.proto.name]
    assert [list(sub.words) for sub in answer.form.subforms] == [["Text", label.get_name(), "499"]]
    assert list(form.get_words(timeout=1)) == list(answer.form.words)


class SilentEngine:
    """Answers pings until the first envelope, then reads and counts requests without answering them
    (as an engine that has stopped answering: it answers in order)."""

    def __init__(self, endpoint: str) -> None:
        self.sock = zmq.Context.instance().socket(zmq.ROUTER)
        self.sock.bind(endpoint)
        self.received = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self) -> None:
        while not self.stop.is_set():
            if self.sock.poll(20):
                peer, *frames = self.sock.recv_multipart()
                number, frames = split(frames)
                if len(frames) == 2 and not self.received:
                    self.sock.send_multipart([peer, answer(number, engine_pb2.Reply(alive=True))])
                elif len(frames) == 1:
                    self.received += 1

    def close(self) -> None:
        self.stop.set()
        self.thread.join(5)
        self.sock.close(linger=0)


def test_exit_with_no_engine_answering_ends_with_a_clear_message(tmp_path: Path):
    endpoint = f"ipc://{tmp_path}/silent.sock"
    silent = SilentEngine(endpoint)
    try:
        done = run_child(endpoint, 0.5, 50)
    finally:
        silent.close()
    assert done.returncode == 0
    assert silent.received == 50
    assert f"No engine answered at {endpoint}" in done.stderr and "50 envelope(s)" in done.stderr


@pytest.mark.parametrize(
    "window, window_bytes, size, in_flight",
    [(4, 1 << 20, 10, 4), (MAX_WINDOW, 5000, 1000, 4)],
    ids=["count", "bytes"],
)
def test_full_window_blocks_the_producer(tmp_path: Path, window, window_bytes, size, in_flight):
    endpoint = f"ipc://{tmp_path}/silent.sock"
    silent = SilentEngine(endpoint)
    link = Socket(endpoint, timeout=0.3, window=window, window_bytes=window_bytes)
    try:
        for _ in range(in_flight):
            link.add_to_q(text(2, "x" * size), False)  # these go out unanswered
        with pytest.raises(ConnectionError, match=f"{in_flight} envelope"):
            link.add_to_q(text(3, "x" * size), False)  # waits for room that never comes
        assert silent.received == in_flight  # the blocked envelope was never sent
    finally:
        with contextlib.suppress(ConnectionError):
            link.close()
        silent.close()


def test_engine_dying_with_sends_in_flight_gives_a_connection_error(start_engine):
    engine = start_engine(timeout=0.5)
    engine.socket.add_to_q(text(1, "seen"), False)
    for step in range(50):
        engine.socket.add_to_q(text(1, f"step {step}"), False)
    engine.process.kill()
    engine.process.wait()
    stopped = r"No engine answered .* \(it stopped, or is busy\)\. \d+ envelope"
    with pytest.raises(ConnectionError, match=stopped):
        for step in range(2 * engine.socket.window):
            engine.socket.add_to_q(text(1, f"after {step}"), False)
        engine.socket.flush()
    with pytest.raises(ConnectionError, match=stopped):  # what is queued waits for an engine, not forgotten
        engine.socket.flush()


def test_windows_must_hold_something():
    with pytest.raises(ValueError, match="window"):
        Socket("ipc:///nowhere", window=0)


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("away", ["stopped", "killed"])
def test_a_producer_that_catches_timeouts_holds_no_more_than_the_window(start_engine, away):
    engine = start_engine()
    window_bytes = 8 << 20
    link = Socket(engine.endpoint, window_bytes=window_bytes)
    label = Text(link, "")
    padding = "." * (512 << 10)
    for i in range(40):  # the allocator and the transport reach their usual size
        label.text(f"warm {i}{padding}").update()
    link.flush()
    link.timeout = 0.2  # only while the engine is away: a slow one may take longer to answer
    if away == "stopped":
        engine.process.send_signal(signal.SIGSTOP)
    else:
        engine.process.kill()
        engine.process.wait()
    timeouts, sent, last = 0, 0, ""
    sizes: dict[int, int] = {}  # resident size after so many timeouts
    try:
        while timeouts < 12:  # a script that catches the error and carries on
            try:
                label.text(f"{sent}{padding}").update()
                last = f"{sent}{padding}"
                sent += 1
            except ConnectionError:
                timeouts += 1
                sizes[timeouts] = resident_bytes()
    finally:
        engine.process.send_signal(signal.SIGCONT)
        if away == "killed":
            with contextlib.suppress(ConnectionError):
                link.close()
    # Once the window is full, what the script sends waits for room instead of piling up.
    grown = sizes[12] - sizes[3]
    assert grown < window_bytes, f"grew by {grown >> 20} MiB over 9 timeouts"
    if away == "stopped":  # the engine that resumes gets what was queued, in order
        link.timeout = 5.0
        link.flush()
        assert engine.dump()[label.proto.id]["text"]["str_text"] == last


def stopped(process: subprocess.Popen) -> None:
    """Stop the process and wait until it runs no more."""
    process.send_signal(signal.SIGSTOP)
    deadline = time.monotonic() + 5
    while Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "T":
        assert time.monotonic() < deadline, "the engine did not stop"
        time.sleep(0.001)


def test_the_largest_window_never_loses_an_answer_on_a_busy_engine(engine):
    with pytest.raises(ValueError, match=f"at most {MAX_WINDOW}"):
        Socket(engine.endpoint, window=MAX_WINDOW + 1)
    link = Socket(engine.endpoint, timeout=5, window=MAX_WINDOW)
    refused = Text(link, "odd")
    refused.proto.MergeFromString(b"\xf8\x07\x01")  # a field the engine does not know
    label = Text(link, "")
    label.update()
    link.flush()
    answers = 2  # the engine's answers on this connection: its first ping's and that update's
    refusals, last = [], ""
    # Bursts of a full window, answered at once by an engine that read nothing while it filled. ZeroMQ
    # tells the engine how many answers its I/O thread took only at every 500th of them (half a mark of
    # 1000): each burst starts a little short of such a count, so that the engine's main thread answers
    # most of it before a lagging I/O thread tells it of any room.
    bursts = range(3, 33, 3)  # how many answers short
    for short in bursts:
        for i in range(-(answers + short) % 500):
            label.text(f"fill {i}").update()
        link.flush()
        answers += -(answers + short) % 500 + MAX_WINDOW
        stopped(engine.process)
        try:
            for i in range(MAX_WINDOW):  # none waits: the window has room for them all
                try:
                    if short == bursts[-1] and i == MAX_WINDOW // 2:
                        refused.update()
                    else:
                        label.text(f"v{short} {i}").update()
                        last = f"v{short} {i}"
                except EngineError as refusal:  # raised by a later call, which is then not sent
                    refusals.append(str(refusal))
        finally:
            engine.process.send_signal(signal.SIGCONT)
    try:
        link.flush()
    except EngineError as refusal:
        refusals.append(str(refusal))
    # Only the refusal: no answer lost, no notice.
    assert len(refusals) == 1 and refused.get_name() in refusals[0], refusals
    assert engine.dump()[label.proto.id]["text"]["str_text"] == last
