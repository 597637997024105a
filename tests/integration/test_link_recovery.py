"""The link keeps every answer with its own request through interrupts, drops, oversized envelopes and
workers that end without the interpreter's normal exit."""

from __future__ import annotations

import concurrent.futures
import contextlib
import inspect
import json
import multiprocessing
import random
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest
from cuts import Cut, cut_at_line

from kovix._link.connection import Connection
from kovix.render.form import Form
from kovix.render.image import Image
from kovix.render.text import Text
from kovix.socket import EngineError, Socket

pytestmark = pytest.mark.engine


def odd_text(link: Socket) -> Text:
    """A Text that the engine refuses: it carries a field the engine does not know."""
    odd = Text(link, "odd")
    odd.proto.MergeFromString(b"\xf8\x07\x01")  # field 127
    return odd


def assert_in_step(link: Socket, label: Text, value: str) -> None:
    """A form query gets its own answer, and the engine holds the label's new value."""
    query = Form(link, "Text")
    query.update()
    assert query.received is not None and query.received.id == query.proto.id
    label.text(value).update()
    link.flush()
    check = Form(link, label.get_name())  # the engine's answer about the label, by its name
    check.update()
    assert check.received.id == check.proto.id
    assert list(check.received.form.words) == ["Text", label.get_name(), value]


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
            except EngineError as refusal:  # only ever the refused object
                assert odd_name in str(refusal)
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
    # (with how many envelopes the old engine left unanswered: those it had not answered when killed)
    with pytest.raises(ConnectionError, match=r"was replaced \(it stopped or was restarted"):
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


@contextlib.contextmanager
def bounded(processes: list) -> Iterator[None]:
    """Worker processes that end within a minute, or are killed and fail the test: never a hang."""
    try:
        for process in processes:
            process.daemon = True
            process.start()
        yield
        for process in processes:
            process.join(60)
            assert process.exitcode == 0, f"{process.name} ended with {process.exitcode}"
    finally:
        for process in processes:
            if process.is_alive():
                process.kill()
                process.join(5)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_worker_that_returns_delivers_every_update(engine, method):
    context = multiprocessing.get_context(method)
    names = [f"worker-{method}-{n}" for n in range(3)]
    processes = [context.Process(target=worker, args=(engine.endpoint, name)) for name in names]
    with bounded(processes):
        pass
    held = {k["name"]: k["text"]["str_text"] for k in engine.dump().values()}
    assert [held.get(name) == LAST for name in names] == [True] * 3


def test_a_forked_worker_uses_the_parents_link_as_its_own(engine):
    label = Text(engine.socket, "parent")
    for i in range(500):
        label.text(f"parent {i}").update()  # still in flight when the worker forks
    process = multiprocessing.get_context("fork").Process(
        target=inherited_worker, args=(engine.socket, "child")
    )
    with bounded([process]):
        pass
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


CONNECT_CUTS = """
import contextlib, os, sys, time
sys.path.insert(0, sys.argv[2])
from cuts import Cut, cut_at_line
from kovix.render.form import Form
from kovix.render.text import Text
from kovix.socket import EngineError, Socket

def use(link):  # connect, send, close, and connect again
    label = Text(link, "x")
    label.update()
    link.flush()
    link.close()
    label.text("y").update()
    link.flush()

def descriptors():
    return len(os.listdir("/proc/self/fd"))

endpoint = sys.argv[1]
with cut_at_line(10**9) as lines:
    use(Socket(endpoint, timeout=2))
before = descriptors()
for number in range(1, lines[0] + 1):
    link = Socket(endpoint, timeout=2)
    with contextlib.suppress(Cut, ConnectionError, EngineError), cut_at_line(number):
        use(link)
    with contextlib.suppress(ConnectionError, EngineError):
        link.close()
started = time.monotonic()
fresh = Socket(endpoint, timeout=2)
query = Form(fresh, "Text")
query.update()
assert query.received.id == query.proto.id
print(lines[0], descriptors() - before, round(time.monotonic() - started, 2))
"""


def test_a_cut_at_any_line_of_connecting_leaks_nothing_and_later_links_answer(engine):
    # In a process of its own: a wedged ZeroMQ would take every later test's link with it.
    done = subprocess.run(
        [sys.executable, "-c", CONNECT_CUTS, engine.endpoint, str(Path(__file__).parents[1])],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    lines, grown, answered_in = done.stdout.split()
    assert int(lines) > 50
    assert int(grown) <= 2  # open descriptors stay flat however often a connection was cut short
    assert float(answered_in) < 1.0


@contextlib.contextmanager
def interrupted_after(seconds: float) -> Iterator[None]:
    """Ctrl-C (a SIGALRM handler raising KeyboardInterrupt) after ``seconds``, swallowed when it comes."""

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    except KeyboardInterrupt:
        pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def resume_after(engine, seconds: float) -> threading.Timer:
    resume = threading.Timer(seconds, engine.process.send_signal, (signal.SIGCONT,))
    resume.daemon = True
    resume.start()
    return resume


def held_text(engine, label: Text) -> str:
    return engine.dump()[label.proto.id]["text"]["str_text"]


def flushed(link: Socket, label: Text, value: str) -> None:
    """Send ``value`` and flush, past the one notice a cut may leave."""
    for _ in range(3):
        try:
            label.text(value).update()
            link.flush()
            return
        except (ConnectionError, EngineError):
            pass
    pytest.fail("the link did not recover")


def held_label(start_engine, timeout: float, text: str):
    """A fresh engine, a link to it with the same timeout, and a label the engine already holds."""
    engine = start_engine(timeout=timeout)
    link = Socket(engine.endpoint, timeout=timeout)
    label = Text(link, text)
    label.update()
    link.flush()
    return engine, link, label


BULK = "." * 150_000  # 60 updates fill the kernel's buffers


def test_cuts_while_the_engine_is_busy_never_let_older_updates_overtake_a_flushed_one(start_engine):
    engine, link, label = held_label(start_engine, 2, "x=0")
    with cut_at_line(10**9) as lines:
        label.text("x=1").update()
    for number in range(1, lines[0] + 1):
        engine.process.send_signal(signal.SIGSTOP)  # busy: it takes nothing in
        resume = resume_after(engine, 0.15)
        try:
            for i in range(1, 60):  # more than the kernel's buffers hold: some wait in the link
                label.text(f"x={i}{BULK}").update()
            with contextlib.suppress(Cut, ConnectionError, EngineError), cut_at_line(number):
                label.text(f"x=60{BULK}").update()
            with interrupted_after(0.05):  # and Ctrl-C while the link waits for the engine
                link.flush()
        except (ConnectionError, EngineError):
            pass
        finally:
            resume.join(5)
        flushed(link, label, f"flushed {number}")
        time.sleep(0.1)  # anything still on its way arrives now
        assert held_text(engine, label) == f"flushed {number}", f"cut at line {number}"


def test_a_close_cut_short_leaves_the_queue_to_be_delivered(start_engine):
    engine, link, label = held_label(start_engine, 3, "v0")
    engine.process.send_signal(signal.SIGSTOP)
    resume = resume_after(engine, 0.5)
    for i in range(1, 200):  # more than the kernel's buffers hold: some wait in the link
        label.text(f"v{i}{BULK}").update()
    with interrupted_after(0.2):
        link.close()
        pytest.fail("close returned while the engine was stopped")
    resume.join(5)
    link.close()  # the rest of the delivery; at exit it would run by itself
    assert held_text(engine, label) == f"v199{BULK}"


def test_threads_sharing_a_link_each_get_their_own_answers(start_engine):
    engine = start_engine(auto_release=False, timeout=2)
    link = engine.socket
    failures: list[BaseException] = []
    rounds = [0, 0]
    held_for = [0.0]
    stop = threading.Event()

    def queries(slot: int) -> None:
        label = Text(link, f"thread {slot}")
        try:
            while not stop.is_set():
                label.text(f"thread {slot} round {rounds[slot]}").update()
                query = Form(link, label.get_name())
                query.update()
                assert query.received.id == query.proto.id
                words = list(query.received.form.words)
                assert words == ["Text", label.get_name(), f"thread {slot} round {rounds[slot]}"]
                rounds[slot] += 1
        except BaseException as failure:  # noqa: BLE001 - reported by the main thread
            failures.append(failure)

    def held() -> None:
        started = time.monotonic()
        try:
            Text(link, "held").debug()
        except BaseException as failure:  # noqa: BLE001
            failures.append(failure)
        held_for[0] = time.monotonic() - started

    workers = [threading.Thread(target=queries, args=(slot,), daemon=True) for slot in (0, 1)]
    debugger = threading.Thread(target=held, daemon=True)
    try:
        for worker in [*workers, debugger]:
            worker.start()
        time.sleep(1.5)
        during_hold = list(rounds)
        assert debugger.is_alive()  # held until released
        assert engine.run("release").strip() == "released 1"
        debugger.join(10)
        time.sleep(0.5)
    finally:
        stop.set()
        for worker in [*workers, debugger]:
            worker.join(10)
    assert not failures, failures
    assert held_for[0] >= 1.5
    assert min(during_hold) > 20  # the others went on while the debug send was held
    assert not any(worker.is_alive() for worker in [*workers, debugger])


def test_the_first_ping_after_a_restart_finds_the_new_engine(start_engine):
    first, link, label = held_label(start_engine, 1, "before")
    first.process.kill()
    first.process.wait()
    second = start_engine(timeout=1, endpoint=first.endpoint)
    assert link.ping(2.0)
    assert second.process.poll() is None
    with pytest.raises(ConnectionError, match=r"was replaced \(it stopped or was restarted"):
        link.flush()  # told once
    assert_in_step(link, label, "after")
    assert held_text(second, label) == "after"


INTERRUPTS = """
import random, signal, sys
from kovix.render.form import Form
from kovix.render.text import Text
from kovix.socket import EngineError, Socket

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
link = Socket(sys.argv[1], timeout=2)
label = Text(link, "start")
rng = random.Random(25)
missed = 0  # rounds whose interrupt never reached the loop
for round in range(int(sys.argv[2])):
    try:
        try:  # armed inside: a process held up just after arming gets its interrupt at that call
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0002, 0.004))
            for i in range(20_000):
                label.text(f"x {i}").update()
                if i % 20 == 19:
                    Form(link, "Text").update()
            missed += 1
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except (KeyboardInterrupt, ConnectionError, EngineError):  # a notice of an earlier cut ends one too
        pass
print(missed)
"""


def test_every_interrupt_reaches_the_script(engine):
    # An interrupt that lands in a finaliser (of a frame or a dropped socket) is swallowed, and the
    # script goes on as if no Ctrl-C had come.
    rounds = 1500
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTS, engine.endpoint, str(rounds)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-2000:]
    assert int(done.stdout) == 0


FIRST_CALLS = """
import sys
from kovix.render.form import Form
from kovix.render.text import Text
from kovix.socket import Socket

link = Socket(sys.argv[1], timeout=5)
label = Text(link, "first")
before = set(sys.modules)
label.update()
label.text("large" + "." * 70_000).update()
Form(link, "Text").update()
link.flush()
link.close()
print(" ".join(sorted(set(sys.modules) - before)))
"""


def test_a_processs_first_calls_import_nothing(engine):
    # An interrupt that lands in an import (in importlib's module lock) is swallowed: a Ctrl-C at a
    # script's first update would be lost.
    done = subprocess.run(
        [sys.executable, "-c", FIRST_CALLS, engine.endpoint], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == []


LARGE_SENDS = """
import json, sys, threading
sys.path.insert(0, sys.argv[3])
from cuts import Cut, cut_at_line
from kovix.render.form import Form
from kovix.render.text import Text
from kovix.socket import EngineError, Socket

COLLECTOR = ("/zmq/", "/threading.py")  # pyzmq's Python code, and the threads it starts
link = Socket(sys.argv[1], timeout=5)
label = Text(link, "large")
label.update()
link.flush()
first = int(sys.argv[2])  # the line of the process's first large send that is cut; 0: count them
with cut_at_line(first or 10**9, COLLECTOR) as lines:
    try:
        label.text("first" + "." * 70_000).update()
    except Cut:
        pass
if not first:
    print(json.dumps({"lines": lines[0]}))
    sys.exit()
started = []  # threads started from here on
start = threading.Thread.start
threading.Thread.start = lambda thread: started.append(thread.name) or start(thread)
failures = []
for step in range(3):
    for i in range(3):
        label.text(f"{step}.{i}" + "." * 70_000).update()
    try:
        link.flush()
    except (ConnectionError, EngineError) as error:
        failures.append(str(error)[:200])
    query = Form(link, label.get_name())
    query.update()
    if list(query.received.form.words)[2] != f"{step}.2" + "." * 70_000:
        failures.append(f"the engine does not hold step {step}")
print(json.dumps({"failures": failures, "threads": len(started)}))
"""


def large_sends(endpoint: str, first: int) -> dict:
    tests = str(Path(__file__).resolve().parents[1])
    done = subprocess.run(
        [sys.executable, "-c", LARGE_SENDS, endpoint, str(first), tests],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, f"cut at line {first}: exit {done.returncode}: {done.stderr[-2000:]}"
    assert "Exception ignored" not in done.stderr, done.stderr[-2000:]
    return json.loads(done.stdout)


def test_a_cut_anywhere_in_a_processs_first_large_send_leaves_later_ones_whole(engine):
    # Large envelopes go out without a copy; whatever keeps their bytes alive meanwhile must survive a
    # cut at any line it runs, including the start of a helper thread on the first such send.
    lines = large_sends(engine.endpoint, 0)["lines"]
    assert lines > 5
    with concurrent.futures.ThreadPoolExecutor(4) as pool:  # a fresh process for each line
        outcomes = pool.map(lambda first: large_sends(engine.endpoint, first), range(1, lines + 1))
        for first, outcome in enumerate(outcomes, 1):
            assert outcome["failures"] == [], f"cut at line {first}"
            assert outcome["threads"] <= 1, f"cut at line {first}: a thread per send"


def replace_later(start_engine, engine, seconds: float) -> threading.Thread:
    """Kill the (stopped) ``engine`` after ``seconds`` and start another on its endpoint."""

    def replace() -> None:
        time.sleep(seconds)
        engine.process.kill()
        engine.process.wait()
        start_engine(auto_release=False, endpoint=engine.endpoint)

    replacing = threading.Thread(target=replace, daemon=True)
    replacing.start()
    return replacing


def held_debug_send(link: Socket) -> None:
    Text(link, "held").debug()


@pytest.mark.parametrize(
    "call",
    [
        lambda link: [Text(link, f"pending {i}").update() for i in range(5)] and link.flush(),
        lambda link: Form(link, "Text").update(),
        held_debug_send,
    ],
    ids=["flush", "form query", "held debug send"],
)
def test_an_engine_replaced_during_a_wait_is_told_at_once_and_once(start_engine, call):
    old = start_engine(auto_release=False)
    link = Socket(old.endpoint, timeout=5)
    label = Text(link, "before")
    label.update()
    link.flush()
    if call is held_debug_send:  # held first, then the engine stops and is replaced
        replacing = replace_later(start_engine, old, 0.8)
        time.sleep(0.3)
        old.process.send_signal(signal.SIGSTOP)
    else:
        old.process.send_signal(signal.SIGSTOP)
        replacing = replace_later(start_engine, old, 0.5)
    started = time.monotonic()
    with pytest.raises(ConnectionError, match="was replaced") as told:
        call(link)
    waited = time.monotonic() - started
    replacing.join(10)
    assert waited < 3.0, f"told after {waited:.1f} s"
    assert "got no answer, the oldest" in str(told.value)  # what went to the old engine is named
    assert_in_step(link, label, "after")  # and the next calls go on, with no second error


def test_a_ping_during_a_replacement_finds_the_new_engine(start_engine):
    old, link, label = held_label(start_engine, 5, "before")
    old.process.send_signal(signal.SIGSTOP)
    replacing = replace_later(start_engine, old, 0.5)
    started = time.monotonic()
    assert link.ping(3)
    assert time.monotonic() - started < 2.5
    replacing.join(10)
    with pytest.raises(ConnectionError, match="was replaced"):  # told once, by the next call
        link.flush()
    assert_in_step(link, label, "after")


def test_a_large_send_cut_between_its_frames_leaves_the_next_call_its_own_answer(engine):
    link = Socket(engine.endpoint, timeout=2)
    label = Text(link, "kept")
    label.update()
    link.flush()
    source, first = inspect.getsourcelines(Connection._send)
    # The line after the number frame went out, before the envelope's frame follows it.
    between = first + next(i for i, line in enumerate(source) if "ZERO_COPY_BYTES" in line)

    def tracer(frame, event, arg):
        if frame.f_code is Connection._send.__code__:
            return cut_there
        return None

    def cut_there(frame, event, arg):
        if event == "line" and frame.f_lineno == between:
            raise Cut
        return cut_there

    sys.settrace(tracer)
    try:
        with pytest.raises(Cut):
            label.text("cut" + "." * 100_000).update()
    finally:
        sys.settrace(None)
    query = Form(link, label.get_name())
    query.update()  # no error, no notice: the first call after the cut gets its own answer
    assert query.received.id == query.proto.id
    assert list(query.received.form.words) == ["Text", label.get_name(), "kept"]
    link.flush()
