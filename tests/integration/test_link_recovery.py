"""The link keeps every answer with its own request through interrupts, drops, oversized envelopes and
workers that end without the interpreter's normal exit."""

from __future__ import annotations

import contextlib
import multiprocessing
import random
import signal
import sys
from collections.abc import Iterator

import numpy as np
import pytest

from kovix.render.form import Form
from kovix.render.image import Image
from kovix.render.text import Text
from kovix.socket import EngineError, Socket

pytestmark = pytest.mark.engine


class Cut(BaseException):
    """Stands for KeyboardInterrupt (or any exception a signal handler raises)."""


def odd_text(link: Socket) -> Text:
    """A Text that the engine refuses: it carries a field the engine does not know."""
    odd = Text(link, "odd")
    odd.proto.MergeFromString(b"\xf8\x07\x01")  # field 127
    return odd


def assert_in_step(link: Socket, label: Text, value: str) -> None:
    """A form query gets its own answer, and the scene holds the label's last value."""
    query = Form(link, "Text")
    query.update()
    assert query.received is not None and query.received.id == query.proto.id
    label.text(value).update()
    link.flush()
    check = Form(link, "Text")
    check.proto.name = label.get_name()
    check.update()
    assert check.received.id == check.proto.id


@contextlib.contextmanager
def cut_at_line(number: int) -> Iterator[list[int]]:
    """Raise Cut at the ``number``-th line run inside kovix.socket (counted in the yielded list)."""
    seen = [0]

    def local(frame, event, arg):
        if event == "line":
            seen[0] += 1
            if seen[0] == number:
                raise Cut
        return local

    def tracer(frame, event, arg):
        name = frame.f_code.co_filename
        return local if name.endswith("kovix/socket.py") or "/kovix/link/" in name else None

    sys.settrace(tracer)
    try:
        yield seen
    finally:
        sys.settrace(None)


def cycle(link: Socket, label: Text, odd: Text, step: int) -> None:
    # Pipelined sends (one refused), a window that fills, a waiting form query, a flush.
    for i in range(6):
        label.text(f"cycle {step}.{i}").update()
    odd.update()
    Form(link, "Text").update()
    link.flush()


def test_a_cut_at_any_line_of_the_link_keeps_answers_with_their_requests(start_engine):
    engine = start_engine(timeout=2)
    link = Socket(engine.endpoint, timeout=2, window=4)
    label, odd = Text(link, "start"), odd_text(link)
    label.update()
    with cut_at_line(10**9) as lines:  # how many lines one cycle runs
        with contextlib.suppress(EngineError):
            cycle(link, label, odd, 0)
    assert lines[0] > 100
    odd_name = f"Text {odd.get_name()!r} (id {odd.proto.id})"
    for number in range(1, lines[0] + 1):
        with contextlib.suppress(Cut, EngineError), cut_at_line(number):
            cycle(link, label, odd, number)
        # The next calls say once what could not be known, then every answer is matched again.
        for _ in range(3):
            try:
                assert_in_step(link, label, f"after {number}")
                break
            except EngineError as refusal:  # only ever the refused object, or an honest "unknown"
                assert odd_name in str(refusal) or "sent before an interrupted call" in str(refusal)
            except ConnectionError as notice:
                assert "interrupted" in str(notice)
        else:
            pytest.fail(f"the link did not recover after a cut at line {number}")
    assert engine.dump()[label.proto.id]["text"]["str_text"] == f"after {lines[0]}"


def test_interrupts_from_a_signal_never_hand_a_request_another_ones_answer(start_engine):
    # Ctrl-C as a user gives it: a signal handler raising at a random moment of a send loop.
    engine = start_engine(timeout=2)
    link = Socket(engine.endpoint, timeout=2)
    label = Text(link, "start")
    rng = random.Random(20)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for round in range(60):
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0005, 0.01))
            try:
                for i in range(100_000):
                    label.text(f"x {i}").update()
                    if i % 50 == 49:
                        Form(link, "Text").update()
            except KeyboardInterrupt:
                pass
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            with contextlib.suppress(ConnectionError):  # said once, when an answer was taken
                link.flush()
            assert_in_step(link, label, f"round {round}")
    finally:
        signal.signal(signal.SIGALRM, previous)


def test_oversized_envelopes_are_refused_by_name_and_later_ones_keep_theirs(start_engine):
    engine = start_engine()  # takes envelopes up to 1 MiB
    link = engine.socket
    a, b, c = Text(link, "a"), Text(link, "b"), Text(link, "c")
    cut, refused = Image(link), Image(link)
    a.update()
    named = rf"Image {cut.get_name()!r} .id {cut.proto.id}.: message of \d+ bytes"
    with pytest.raises(EngineError, match=named):
        cut.update(data=np.zeros((2500, 2000, 4), np.uint8))  # 20 MB: past the transport's cut
    b.update()
    with pytest.raises(EngineError, match=rf"Image {refused.get_name()!r} .*larger than the engine's limit"):
        refused.update(data=np.zeros((1000, 750, 4), np.uint8))  # 3 MB
    c.update()
    odd = odd_text(link)
    odd.update()
    with pytest.raises(EngineError, match=f"Text {odd.get_name()!r}"):
        link.flush()
    scene = engine.dump()
    assert [scene[t.proto.id]["text"]["str_text"] for t in (a, b, c)] == ["a", "b", "c"]
    refused.update(data=np.zeros((8, 8, 4), np.uint8))  # the refused object sends again once it fits
    assert refused.proto.id in engine.dump()


def test_a_restarted_engine_is_reported_once_and_then_served(start_engine):
    first = start_engine(timeout=1)
    link = Socket(first.endpoint, timeout=1)
    label = Text(link, "before")
    for i in range(50):
        label.text(f"before {i}").update()
    link.flush()
    for i in range(20):
        label.text(f"unanswered {i}").update()
    first.process.kill()
    first.process.wait()
    second = start_engine(timeout=1, endpoint=first.endpoint)
    with pytest.raises(ConnectionError, match=r"dropped .*envelope\(s\) sent to it got no answer"):
        for i in range(1000):
            label.text(f"lost {i}").update()
        link.flush()
    odd = odd_text(link)
    label.text("after").update()
    odd.update()
    with pytest.raises(EngineError, match=f"Text {odd.get_name()!r}"):
        link.flush()
    assert_in_step(link, label, "served")
    assert second.dump()[label.proto.id]["text"]["str_text"] == "served"


WORKER_UPDATES = 1000
PADDING = "." * 20_000  # large enough that the transport still holds some when the worker ends
LAST = f"{WORKER_UPDATES - 1}{PADDING}"


def inherited_worker(link: Socket, name: str) -> None:
    label = Text(link, "")
    label.set_name(None, name)
    for i in range(WORKER_UPDATES):
        label.text(f"{i}{PADDING}").update()


def worker(endpoint: str, name: str) -> None:
    inherited_worker(Socket(endpoint), name)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_worker_that_returns_delivers_every_update(engine, method):
    context = multiprocessing.get_context(method)
    names = [f"worker-{method}-{n}" for n in range(3)]
    processes = [context.Process(target=worker, args=(engine.endpoint, name)) for name in names]
    for process in processes:
        process.start()
    for process in processes:
        process.join(60)
        assert process.exitcode == 0
    held = {k["name"]: k["text"]["str_text"] for k in engine.dump().values()}
    assert [held.get(name) == LAST for name in names] == [True] * 3


def test_a_forked_worker_uses_the_parents_link_as_its_own(engine):
    label = Text(engine.socket, "parent")
    for i in range(500):
        label.text(f"parent {i}").update()  # still in flight when the worker forks
    process = multiprocessing.get_context("fork").Process(
        target=inherited_worker, args=(engine.socket, "child")
    )
    process.start()
    process.join(60)
    assert process.exitcode == 0
    label.text("parent last").update()
    scene = engine.dump()
    held = {k["name"]: k["text"]["str_text"] for k in scene.values()}
    assert held["child"] == LAST
    assert scene[label.proto.id]["text"]["str_text"] == "parent last"


def test_an_interrupted_debug_send_never_answers_a_later_request(start_engine):
    engine = start_engine(auto_release=False, timeout=1)
    link = engine.socket
    held, label = Text(link, "held"), Text(link, "label")
    label.update()

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            held.debug()  # held until released: Ctrl-C ends the wait
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert_in_step(link, label, "while held")
    assert engine.run("release").strip() == "released 1"  # its answer goes to the old connection
    assert_in_step(link, label, "after release")
