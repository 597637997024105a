"""The native sender of large envelopes: interrupted sends, its failures, the references it gives back,
and the copying path when libzmq's functions cannot be found."""

from __future__ import annotations

import ctypes
import errno
import json
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator

import pytest
from zmq.backend.cython import _zmq

from kovix._link import _zerocopy  # type: ignore[attr-defined]
from kovix.proto import kobj_pb2
from kovix.render.text import Text
from kovix.socket import Socket

pytestmark = pytest.mark.engine

LARGE = "." * 70_000  # an envelope past the zero-copy size


def held_text(engine, label: Text) -> str:
    return engine.dump()[label.proto.id]["text"]["str_text"]


STORM = """
import json, signal, sys, time
from kovix.render.text import Text
from kovix.socket import Socket

endpoint, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
link = Socket(endpoint, timeout=10)
label = Text(link, "storm")
label.update()
link.flush()
first = link._conn
ticks, raised, caught, armed = [0], [0], [0], [False]
errors = []

def tick(signum, frame):
    ticks[0] += 1
    if armed[0] and ticks[0] % 97 == 0:
        armed[0] = False
        raised[0] += 1
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, tick)
signal.setitimer(signal.ITIMER_REAL, 25e-6, 25e-6)  # a tick costs µs: a denser storm stalls a slow machine
ends = time.monotonic() + seconds
big = "." * 70_000
i, last = 0, False
while not last:
    i += 1
    last = time.monotonic() > ends
    try:
        armed[0] = mode == "raises" and not last
        try:
            label.text(f"{i} {big}").update()
        finally:
            armed[0] = False  # a store: no handler runs before it
    except KeyboardInterrupt:
        caught[0] += 1
    except ConnectionError as error:
        if mode == "returns" or "were lost" not in str(error):  # a cut may take an answer
            errors.append(str(error))
signal.setitimer(signal.ITIMER_REAL, 0)
for _ in range(2):
    try:
        link.flush()
        break
    except ConnectionError as error:
        if mode == "returns" or "were lost" not in str(error):
            errors.append(str(error))
print(json.dumps(dict(errors=errors[:5], failed=len(errors), ticks=ticks[0], raised=raised[0],
                      caught=caught[0], same=link._conn is first, id=label.proto.id, last=i)))
"""


@pytest.mark.parametrize("handler", ["returns", "raises"])
def test_a_signal_storm_during_large_sends_breaks_nothing(engine, handler):
    # A timer's handler runs at every tick, often while libzmq sends; one that raises (every 97th tick
    # here) reaches the script, and every interrupted send is ended, never merged with the next one.
    done = subprocess.run(
        [sys.executable, "-c", STORM, engine.endpoint, handler, "8"],
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-2000:]
    seen = json.loads(done.stdout)
    assert seen["failed"] == 0, seen["errors"]
    assert seen["same"]  # one connection throughout
    assert seen["ticks"] > 10_000
    assert seen["caught"] == seen["raised"]
    assert (seen["raised"] > 0) == (handler == "raises")
    held = engine.dump()[seen["id"]]["text"]["str_text"]
    assert held == f"{seen['last']} {LARGE}"


def libzmq_functions() -> dict[str, int]:
    lib = ctypes.CDLL(_zmq.__file__, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    names = ("zmq_msg_init_data", "zmq_msg_send", "zmq_msg_close", "zmq_errno")
    return {name: ctypes.cast(getattr(lib, name), ctypes.c_void_p).value for name in names}


@pytest.fixture
def failing_sends() -> Iterator[list[int]]:
    """The native sender bound to a libzmq whose sends fail with the errno values put in the yielded
    list, one a send, before they go through."""
    real = libzmq_functions()
    send_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
    errno_type = ctypes.CFUNCTYPE(ctypes.c_int)
    send, error = send_type(real["zmq_msg_send"]), errno_type(real["zmq_errno"])
    failures: list[int] = []
    last = [0]

    @send_type
    def fake_send(msg, sock, flags):
        last[0] = failures.pop(0) if failures else 0
        return -1 if last[0] else send(msg, sock, flags)

    @errno_type
    def fake_errno():
        return last[0] or error()

    fakes = dict(real, zmq_msg_send=ctypes.cast(fake_send, ctypes.c_void_p).value)
    fakes["zmq_errno"] = ctypes.cast(fake_errno, ctypes.c_void_p).value
    _zerocopy.bind(*fakes.values())
    try:
        yield failures
    finally:
        _zerocopy.bind(*real.values())


@pytest.mark.parametrize(
    ("failures", "told"),
    [
        ([errno.EINTR] * 3, None),  # interrupted: tried again
        ([errno.ENOMEM], r"Sending Text 'Text_\S+' \(id \d+\) to the engine at .* failed: .* \(errno 12\)"),
        ([errno.EFAULT], r"failed: .* \(errno 14\); it was not sent"),
    ],
    ids=["EINTR", "ENOMEM", "EFAULT"],
)
def test_a_large_send_that_fails_is_told_for_what_it_is(engine, failing_sends, failures, told):
    link = Socket(engine.endpoint, timeout=2)
    label = Text(link, "before")
    label.update()
    link.flush()
    first = link._conn
    failing_sends.extend(failures)
    if told is None:
        label.text(f"sent {LARGE}").update()
    else:
        with pytest.raises(ConnectionError, match=told) as caught:
            label.text(f"lost {LARGE}").update()
        assert "handshake" not in str(caught.value)
        label.text(f"sent {LARGE}").update()  # the connection goes on
    assert not failing_sends
    link.flush()
    assert link._conn is first
    assert held_text(engine, label) == f"sent {LARGE}"
    link.close()


def envelope(text: str) -> kobj_pb2.Kobj:
    kobj = kobj_pb2.Kobj(id=1, type="Text", name="Text_1")
    kobj.text.str_text = text
    return kobj


def still_held(sent: list[bytes], link: Socket, within: float) -> list[int]:
    """Which of ``sent`` are referenced beyond the list (and the link's own copy of the last one) once
    libzmq has had ``within`` seconds to let them go; the wait runs Python code all along, as a script
    does."""
    deadline = time.monotonic() + within
    while True:
        last = id(link._last[1]) if link._last else 0
        held = [i for i in range(len(sent)) if sys.getrefcount(sent[i]) > 2 + (id(sent[i]) == last)]
        if not held or time.monotonic() > deadline:
            return held
        time.sleep(0.01)


@pytest.mark.parametrize("stopped", [False, True], ids=["answered", "close-timed-out"])
def test_every_large_envelope_is_given_back_once_libzmq_lets_it_go(start_engine, stopped):
    # libzmq holds each large envelope until it has written it, or dropped it with a closed socket:
    # then the link's reference goes, with no later send or wait to drop it.
    engine = start_engine(timeout=0.5)
    link = Socket(engine.endpoint, timeout=0.5)
    link.add_to_q(envelope("x"), False)
    link.flush()
    big = "." * 900_000
    sent = []
    if stopped:
        engine.process.send_signal(signal.SIGSTOP)
    try:
        for i in range(64):  # more than the kernel's buffers hold: most wait in libzmq
            message = envelope(f"{i}{big}")
            link.add_to_q(message, False)
            sent.append(link.encoded(message))
        if stopped:
            with pytest.raises(ConnectionError, match="No engine answered"):
                link.close()
        else:
            link.close()
        assert still_held(sent, link, 10) == []
    finally:
        engine.process.send_signal(signal.SIGCONT)


FALLBACK = """
import ctypes, logging, sys

class NoLibzmq:  # a library that exports none of libzmq's functions
    pass

def loader(name, *args, real=ctypes.CDLL, **kwargs):
    return NoLibzmq() if "zmq" in str(name) else real(name, *args, **kwargs)

ctypes.CDLL = loader
said = []
handler = logging.Handler(logging.DEBUG)
handler.emit = lambda record: said.append((record.levelname, record.getMessage()))
logging.getLogger("kovix").addHandler(handler)
logging.getLogger("kovix").setLevel(logging.DEBUG if sys.argv[2] == "asked" else logging.WARNING)

import kovix
from kovix.render.text import Text
from kovix.socket import Socket

link = Socket(sys.argv[1], timeout=5)
label = Text(link, "copied")
for i in range(20):
    label.text(f"{i} " + "." * 200_000).update()
link.close()
print(label.proto.id, said)
"""


@pytest.mark.parametrize("logging", ["quiet", "asked"])
def test_without_libzmqs_functions_large_sends_are_copied(engine, logging):
    done = subprocess.run(
        [sys.executable, "-c", FALLBACK, engine.endpoint, logging],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr == ""
    id, said = done.stdout.split(" ", 1)
    assert engine.dump()[int(id)]["text"]["str_text"] == "19 " + "." * 200_000
    if logging == "quiet":
        assert said.strip() == "[]"
    else:
        assert "DEBUG" in said and "copied" in said
