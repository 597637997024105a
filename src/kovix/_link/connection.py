"""One connection to the engine: its ZeroMQ socket (the transport) and what is booked on it.

The socket reconnects by itself, and ZeroMQ keeps the order of what is queued and of what has arrived
across a reconnection, so one connection serves the link for as long as ZeroMQ keeps it: it is given up
only when its handshake is refused, when it never reached an engine, on close and after a fork. Closing
it closes its socket.

Every request is booked under its number before it goes out, and every answer books the record it
names (see :mod:`kovix._link.wire`). The engine answers a connection in order, so an answer also settles
every open record before it: their answers were taken by an interrupted call (``lost``), or went to an
engine that has since been replaced (``dropped``, seen by a new incarnation). A held debug send is
answered twice, the second time whenever it is released: its record waits apart (``held``).

A wait that hears nothing for a moment asks the endpoint, on a short-lived socket of its own (the
probe), which engine serves it. An engine other than the one that answered before means the requests
sent to the old one are gone with it: a ping (the fence) then goes out behind them, and its answer from
the new engine settles them all.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import os
import sys
import time
from collections import deque
from collections.abc import Sequence
from typing import Any, NamedTuple

import zmq
from google.protobuf.message import DecodeError

from kovix._link.wire import (
    INCARNATION_TAG,
    NUMBER_TAG,
    PING,
    REQUEST_TAG,
    TAGGED,
    TAIL,
    ZERO_COPY_BYTES,
    cancel_frame,
    carries_more,
    numbers,
)
from kovix.proto import engine_pb2

SOCKET_BUFFER = 4 << 20  # kernel buffer of the link, each way
READ_BATCH = 64  # answers are looked for once this many more requests await theirs
NO_LIMIT = sys.maxsize  # the engine's message limit before it is known
CONTROL = "kovix.Control"  # the type of the records of control requests (pings, lifetime requests)
PROBE_AFTER = 0.25  # a wait that heard nothing this long asks which engine serves the endpoint
PROBE_EVERY = 0.5  # and asks again this often; a probe not answered by then is given up
_SLICE = 0.02  # a wait looks this often whether ZeroMQ has given the connection up
_EVENTS, _POLLIN, _POLLOUT = int(zmq.EVENTS), int(zmq.POLLIN), int(zmq.POLLOUT)  # plain ints: cheaper
_NOBLOCK = int(zmq.NOBLOCK)
_MORE = int(zmq.SNDMORE | zmq.NOBLOCK)
_EAGAIN = zmq.EAGAIN
# Past pyzmq's Python wrappers, which only add routing options and the names of socket options.
_send, _get = zmq.backend.Socket.send, zmq.backend.Socket.get
_tagged = TAGGED.pack
_log = logging.getLogger(__name__)


def _zero_copy_sender() -> Any:
    """The native zero-copy sender, bound to the libzmq that pyzmq loaded (its sockets are that
    library's); None when that library's functions cannot be found: large frames are then copied."""
    try:
        from zmq.backend.cython import _zmq

        from kovix._link import _zerocopy  # type: ignore[attr-defined]

        lib = ctypes.CDLL(_zmq.__file__, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
        names = ("zmq_msg_init_data", "zmq_msg_send", "zmq_msg_close", "zmq_errno")
        functions = [ctypes.cast(getattr(lib, name), ctypes.c_void_p).value for name in names]
    except (ImportError, OSError, AttributeError) as exc:
        _log.debug("large frames are copied: libzmq's functions are not found in pyzmq (%s)", exc)
        return None
    _zerocopy.bind(*functions)
    atexit.register(_zerocopy.stop)  # at exit after the links' delivery, which is registered later
    return _zerocopy


_zerocopy = _zero_copy_sender()
_send_shared = _zerocopy.send if _zerocopy is not None else None
_release = _zerocopy.release if _zerocopy is not None else lambda: None


class Record(NamedTuple):
    """A request sent and not yet answered."""

    number: int
    type: str
    name: str
    id: int
    size: int


_new_tuple = tuple.__new__  # builds a Record without its generated constructor's extra call


def envelope_record(number: int, message: Any, size: int) -> Record:
    """The record of envelope ``message`` (of ``size`` bytes) sent as request ``number``."""
    try:
        return _new_tuple(Record, (number, message.type, message.name, message.id, size))
    except AttributeError:  # not an envelope; the engine will say what it is
        kind, name = getattr(message, "type", "?"), getattr(message, "name", "?")
        return Record(number, kind, name, getattr(message, "id", 0), size)


def control_record(number: int, name: str) -> Record:
    """The record of control request ``number`` (a ping, a lifetime request)."""
    return _new_tuple(Record, (number, CONTROL, name, 0, 0))


def named(record: Record) -> str:
    """How errors name a request: its type, name and id."""
    return f"{record.type} {record.name!r} (id {record.id})"


def refusal(record: Record, reason: str) -> str:
    """The text of the engine's refusal of a request."""
    return f"The engine refused {named(record)}: {reason}"


def unreadable(answer: bytes, exc: Exception) -> str:
    """The text for an answer that cannot be parsed."""
    return (
        f"Cannot read the engine's answer ({len(answer)} bytes): {exc}. Answers that nest deeper than "
        "protobuf's limit of 100 levels cannot be read (a form with subform data over a deep chain of "
        "panels: ask without has_subform_data)."
    )


class Ended(Exception):
    """ZeroMQ has given the connection up: its handshake failed (on tcp, the engine refused the keys)."""


class SendFailed(ConnectionError):
    """ZeroMQ would not queue a request for another reason than a connection given up; the request is
    left open (the next send ends it) and the connection is kept."""

    def __init__(self, endpoint: str, record: Record, error: zmq.ZMQError) -> None:
        super().__init__(
            f"Sending {named(record)} to the engine at {endpoint} failed: {error} (errno {error.errno}); "
            "it was not sent."
        )
        self.errno = error.errno


class Unreadable(Exception):
    """The answer to the awaited request cannot be parsed; its record is settled."""


class Refused(ConnectionError):
    """An engine is there but will not serve this client (its keys, or its age)."""


def _dealer(endpoint: str, keys: dict[str, bytes] | None) -> zmq.Socket:
    sock: zmq.Socket = zmq.Context.instance().socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    if keys is not None:
        sock.curve_serverkey = keys["server-public"]
        sock.curve_publickey = keys["client-public"]
        sock.curve_secretkey = keys["client-secret"]
    return sock


class Connection:
    """A ZeroMQ connection to the engine at ``endpoint`` and the requests booked on it.

    ``refusals`` is the link's list of refusals not yet raised: an answer that refuses a request whose
    caller does not read it is added there before its record goes, so that no cut can lose it.
    """

    def __init__(
        self, endpoint: str, keys: dict[str, bytes] | None, refusals: list[str], timeout: float
    ) -> None:
        self.endpoint = endpoint
        self.refusals = refusals
        self.next = 1  # the number of the next request
        self.open = 0  # a request whose frames a cut may have left half sent; the next send ends it
        self.booked: deque[Record] = deque()  # requests sent and not yet answered, oldest first
        self.bytes = 0  # their size
        self.held: dict[int, Record] = {}  # debug sends the engine holds; answered on release
        self.released: dict[int, engine_pb2.Reply] = {}  # their answers, for their waiting calls
        self.lost: list[Record] = []  # records whose answers were taken by an interrupted call
        self.dropped: list[Record] = []  # records sent to an engine that has since been replaced
        self.new_engine = False  # another engine than before answers now
        self.untold = False  # lost, dropped or new_engine hold something the link has not yet said
        self.incarnation = 0  # the engine's, from its first answer; 0 while none has come
        self.greeted = False  # a ping of this connection has been answered: the limit is known
        self.limit = NO_LIMIT  # the largest envelope the engine takes
        self.heard = 0.0  # when an answer was last read (time.monotonic)
        self.read_at = READ_BATCH  # how many open records make a send book the answers that arrived
        self.fence = 0  # the number of a ping sent behind the open records, while it is open
        self.fence_due = False  # an answer may have gone unbooked (a cut), or the engine was replaced
        self.alive = 0.0  # when a probe last found the engine that answers this connection
        self.probe: zmq.Socket | None = None  # asks which engine serves the endpoint
        self.probed = 0.0  # when it was sent
        # A short timeout is watched as closely: a probe comes well within it.
        self.probe_after, self.probe_every = min(PROBE_AFTER, timeout / 4), min(PROBE_EVERY, timeout / 2)
        self.keys = keys
        # Kept at once, before anything can fail: a connection cut short in here is closed when it is
        # dropped, and it holds nothing else.
        self.sock = sock = _dealer(endpoint, keys)
        self.handle: int = sock.underlying
        # No high-water mark: the link's window bounds what waits. So the socket can always take a
        # request while its connection lives, and one it cannot take tells that ZeroMQ gave it up.
        sock.setsockopt(zmq.SNDHWM, 0)
        sock.setsockopt(zmq.SNDTIMEO, 0)  # and no send ever blocks
        sock.setsockopt(zmq.SNDBUF, SOCKET_BUFFER)
        sock.setsockopt(zmq.RCVBUF, SOCKET_BUFFER)
        sock.connect(endpoint)

    def close(self) -> None:
        self._end_probe()
        self.sock.close(linger=0)
        _release()

    # -- transport ------------------------------------------------------
    # A cut (an interrupt, a signal handler that raises) anywhere in a send marks the request open, and
    # the next send ends it: so no half-sent request is ever merged with the next one, and the engine
    # answers its number either way. The mark is set only in an except clause: it costs nothing on the
    # way through. A send raises Ended when ZeroMQ has given the connection up.
    def send_envelope(self, message: Any, data: bytes) -> Record:
        """Number, book and send one envelope (the bytes ``data`` of ``message``); return its record."""
        number = self.next
        self.next = number + 1
        size = len(data)
        try:
            record: Record = _new_tuple(Record, (number, message.type, message.name, message.id, size))
        except AttributeError:
            record = envelope_record(number, message, size)
        if size >= ZERO_COPY_BYTES or self.open:
            self._send(record, (), data)
            return record
        # The usual one: a small envelope, which the transport copies anyway, in one frame after its number.
        try:
            self.booked.append(record)
            self.bytes += size
            _send(self.sock, _tagged(REQUEST_TAG, number) + data, _NOBLOCK)
        except zmq.Again:  # no connection to queue for: ZeroMQ gave it up
            self.open = number
            raise Ended from None
        except zmq.ZMQError as exc:
            self.open = number
            raise SendFailed(self.endpoint, record, exc) from None
        except BaseException:
            self.open = number
            raise
        return record

    def send_control(self, name: str, frames: Sequence[bytes]) -> int:
        """Number, book and send a control request (its ``frames``); return its number."""
        number = self.next
        self.next = number + 1
        self._send(control_record(number, name), frames[:-1], frames[-1])
        return number

    def send_fence(self) -> int:
        """Send a ping behind every open record, unless one is open and nothing calls for another;
        return the fence's number."""
        booked = self.booked
        if self.fence and not (self.fence_due or self.open) and booked and booked[-1].number == self.fence:
            return self.fence
        self.fence_due = False
        self.fence = number = self.send_control("ping", PING)
        return number

    def _send(self, record: Record, head: Sequence[bytes], last: bytes) -> None:
        # Its number frame, ``head``, then ``last``; a large ``last`` is handed to libzmq, not copied.
        if self.open:
            self._cancel()
        sock = self.sock
        try:
            self.booked.append(record)
            self.bytes += record.size
            _send(sock, _tagged(REQUEST_TAG, record.number), _MORE)
            for frame in head:
                _send(sock, frame, _MORE)
            if len(last) < ZERO_COPY_BYTES or type(last) is not bytes or _send_shared is None:
                _send(sock, last, _NOBLOCK)
            else:
                error = _send_shared(self.handle, last, _NOBLOCK)
                if error:
                    raise zmq.Again if error == _EAGAIN else zmq.ZMQError(error)
        except zmq.Again:  # the one failure of a send that never blocks on a live connection
            self.open = record.number
            raise Ended from None
        except zmq.ZMQError as exc:
            self.open = record.number
            raise SendFailed(self.endpoint, record, exc) from None
        except BaseException:
            self.open = record.number
            raise

    def _cancel(self) -> None:
        # Ends a request cut short: after its first frames, this completes it as cancelled; alone, it
        # stands for a request of which nothing went out (or that went out whole: its second answer is
        # dropped). A cut before the mark is cleared sends it again, which changes nothing.
        try:
            self.sock.send(cancel_frame(self.open), _NOBLOCK)
        except zmq.Again:
            raise Ended from None
        self.open = 0

    def answer(
        self, deadline: float, awaited: int = 0, quiet: float = 0.0
    ) -> tuple[int, engine_pb2.Reply | None] | None:
        """Read the next answer and book it (see :meth:`settle`); None when none came by ``deadline``
        (time.monotonic; a deadline already past looks once, without waiting).

        Once nothing has been heard for a moment since ``quiet`` (by default: since the call), the
        probe asks which engine serves the endpoint, and a fence goes out when it is due. Raises Ended
        when ZeroMQ has given the connection up.
        """
        sock = self.sock
        now = time.monotonic()
        quiet = max(quiet or now, self.heard)
        while True:
            events: int = _get(sock, _EVENTS)  # type: ignore[assignment]
            if events & _POLLIN:
                taken = self._take(awaited)
                if taken is not None:
                    return taken
            elif not events & _POLLOUT:
                raise Ended
            if self.probe is not None or now - quiet >= self.probe_after:
                self._tend_probe(now)
            if self.fence_due or self.open:  # a fence (and the cancel ahead of it) settles what is open
                self.send_fence()
            left = deadline - now
            if left <= 0:
                return None
            probe = self.probe
            polled = [(sock, _POLLIN)] if probe is None else [(sock, _POLLIN), (probe, _POLLIN)]
            ready = zmq.zmq_poll(polled, max(1, int(min(left, _SLICE) * 1000)))
            if ready and ready[0][0] is sock:
                taken = self._take(awaited)
                if taken is not None:
                    return taken
            now = time.monotonic()
            quiet = max(quiet, self.heard)

    def _take(self, awaited: int) -> tuple[int, engine_pb2.Reply | None] | None:
        # An answer read and not yet booked is gone if a cut lands in between: a fence then settles
        # the record it answered. The mark is set only in an except clause.
        try:
            answer: bytes = self.sock.recv(_NOBLOCK)
            self.heard = time.monotonic()
            return self.settle(answer, awaited)
        except zmq.Again:  # nothing to read after all
            return None
        except (Unreadable, Refused):
            raise
        except BaseException:
            self.fence_due = True
            raise

    def take_arrived(self) -> None:
        """Book every answer that has arrived, without waiting."""
        sock = self.sock
        # One look at the socket's events, then every answer until none is left: cheaper than a look
        # before each answer. The next look comes once as many more requests await their answer.
        if _get(sock, _EVENTS) & _POLLIN:  # type: ignore[operator]
            recv, settle, tail, booked = sock.recv, self.settle, TAIL.pack, self.booked
            try:
                while True:
                    answer = recv(_NOBLOCK)
                    # The usual one: a plain "done" to the oldest request, from the engine known.
                    if booked and answer == tail(
                        NUMBER_TAG, booked[0].number, INCARNATION_TAG, self.incarnation
                    ):
                        self.bytes -= booked.popleft().size
                    else:
                        settle(answer)
            except zmq.Again:
                pass
            except BaseException:
                self.fence_due = True
                raise
            self.heard = time.monotonic()
        self.read_at = len(self.booked) + READ_BATCH

    # -- the probe --------------------------------------------------------
    def _tend_probe(self, now: float) -> None:
        """Ask which engine serves the endpoint; read the answer when it has come."""
        # A probe that cannot be made or sent is given up: the wait goes on without it.
        probe = self.probe
        if probe is None:
            if now - self.probed < self.probe_every or not self.incarnation:
                return
            self.probed = now
            try:
                self.probe = probe = _dealer(self.endpoint, self.keys)  # kept at once: closed with us
                probe.connect(self.endpoint)
                probe.send_multipart([_tagged(REQUEST_TAG, 1), *PING], _NOBLOCK)
            except zmq.ZMQError:
                self._end_probe()
            return
        try:
            answer = probe.recv(_NOBLOCK)
        except zmq.ZMQError:  # zmq.Again: not answered yet
            if now - self.probed >= self.probe_every:
                self._end_probe()  # not answered in time: the endpoint's engine is stopped, or there is none
            return
        self._end_probe()
        incarnation = numbers(answer)[1]
        if incarnation == self.incarnation:
            self.alive = now
        elif incarnation:
            self.fence_due = True  # what was sent to the old engine is gone: a fence settles it

    def _end_probe(self) -> None:
        probe, self.probe = self.probe, None
        if probe is not None:
            probe.close(linger=0)

    # -- booking --------------------------------------------------------
    def settle(self, answer: bytes, awaited: int = 0) -> tuple[int, engine_pb2.Reply | None]:
        """Book ``answer`` to the record it names; return that number and the reply (None: plain done).

        ``awaited`` is the request whose caller reads this answer: its refusal is the caller's to raise,
        and an answer to it that cannot be read raises Unreadable. Raises Refused for an answer that
        names no request.
        """
        number, incarnation = numbers(answer)
        if not number:
            raise Refused(
                f"The engine at {self.endpoint} was started by an older kovix: its answers name no "
                f"request. Restart it: `kovix-engine stop --endpoint {self.endpoint}`, then "
                "kovix.Context().launch()."
            )
        if incarnation != self.incarnation:
            self._new_engine(number, incarnation)
        reply = None
        if carries_more(answer):
            try:
                reply = engine_pb2.Reply.FromString(answer)
            except DecodeError as exc:
                reply = engine_pb2.Reply(error=unreadable(answer, exc))
                if number == awaited:
                    self._settle(number, None, awaited)
                    raise Unreadable(reply.error) from exc
        return self._settle(number, reply, awaited)

    def _settle(self, number: int, reply: engine_pb2.Reply | None, awaited: int) -> tuple[int, Any]:
        if number in self.held:  # a held debug send, released: its call is waiting for this
            self.released[number] = reply if reply is not None else engine_pb2.Reply()
            del self.held[number]
            return number, reply
        booked = self.booked
        if booked and booked[0].number < number:  # their answers came, and a cut took them
            self.untold = True
            self._take_below(number, self.lost)
        if booked and booked[0].number == number:
            record = booked[0]
            if reply is not None and reply.error and number != awaited:
                self.refusals.append(refusal(record, reply.error))
            booked.popleft()
            self.bytes -= record.size
        if not booked:
            self.bytes = 0
        return number, reply  # without a record: a cancelled request, answered again

    def _take_below(self, number: int, into: list[Record]) -> None:
        """Move every open record before request ``number`` to ``into``."""
        booked = self.booked
        while booked and booked[0].number < number:
            into.append(booked[0])
            self.bytes -= booked.popleft().size

    def _new_engine(self, number: int, incarnation: int) -> None:
        if self.incarnation:
            # Another engine answers: the one before stopped or was restarted, and ZeroMQ reconnected.
            # What was sent to it before this request is lost, and so are the sends it held.
            self._take_below(number, self.dropped)
            self.dropped.extend(self.held.values())
            self.held.clear()
            self.new_engine = self.untold = True
            self.greeted = False  # the new engine's limit is learnt by the next call
            self.limit = NO_LIMIT
        self.incarnation = incarnation

    # -- state the link reads and changes -------------------------------
    def greet(self, reply: engine_pb2.Reply) -> None:
        """Take the engine's limit from the answer to a ping."""
        self.limit = reply.max_message_bytes or NO_LIMIT
        self.greeted = True

    def hold(self, record: Record) -> None:
        """The engine holds debug send ``record``: its answer comes on release."""
        self.held[record.number] = record

    def take_released(self, number: int) -> engine_pb2.Reply | None:
        """The answer to held send ``number`` once the engine has released it, else None."""
        return self.released.pop(number, None)

    def unhold(self, number: int) -> None:
        """The call waiting for held send ``number`` has ended."""
        self.held.pop(number, None)
        self.released.pop(number, None)

    def untold_records(self) -> tuple[bool, list[Record], list[Record]]:
        """Take what the link has not said yet: whether another engine answers now, the envelopes
        sent to the one before that it left unanswered, and those whose answers a cut took."""
        told = self.new_engine, [r for r in self.dropped if r.type != CONTROL]
        lost = [r for r in self.lost if r.type != CONTROL]
        self.dropped.clear()
        self.lost.clear()
        self.new_engine = self.untold = False
        return told[0], told[1], lost

    def unanswered(self) -> list[Record]:
        """The envelopes sent and not yet answered, oldest first."""
        return [record for record in self.booked if record.type != CONTROL]

    def drained(self) -> None:
        """Every answer is in: look for answers again after the usual batch of sends."""
        self.read_at = READ_BATCH
        _release()


def handshake_refused(endpoint: str, keys: dict[str, bytes] | None, wait: float) -> bool:
    """Whether the engine at a tcp endpoint refuses this client's handshake (its keys), within ``wait`` s.

    A socket that may not reconnect loses its only connection when the handshake fails, which its
    events show; the link's own socket reconnects, and cannot tell a refusal from an absent engine.
    """
    sock = _dealer(endpoint, keys)
    try:
        sock.setsockopt(zmq.RECONNECT_IVL, -1)
        sock.connect(endpoint)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if not sock.getsockopt(_EVENTS) & _POLLOUT:  # type: ignore[operator]
                return True
            time.sleep(0.01)
        return False
    finally:
        sock.close()
