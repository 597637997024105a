"""The link to the engine (``kovix-engine``) over ZeroMQ: one envelope out, its own answer back.

Every request carries a number the link chooses, and every answer names the request it answers
(:mod:`kovix._link.wire`), so no interrupt, thread or reconnection can hand a request another one's
answer. Plain sends are pipelined: an envelope goes out without waiting for its answer, and answers are
booked as they arrive (on later sends, in :meth:`Socket.flush` and on close). Form queries, loads, saves,
debug sends and control requests wait for their own answer. What is queued is delivered at interpreter
exit and when a multiprocessing worker ends.

Threads may share a link: its calls take turns, and a debug send that the engine holds lets the other
threads' calls go on while it waits for its release.
"""

from __future__ import annotations

import atexit
import os
import sys
import threading
import time
from multiprocessing import util as multiprocessing_util
from typing import Any, NamedTuple

from kovix._link.connection import (
    SOCKET_BUFFER,
    Connection,
    Ended,
    Record,
    Refused,
    Unreadable,
    envelope_record,
    handshake_refused,
    named,
    refusal,
)
from kovix._link.endpoint import (
    ENDPOINT_SETTING,
    KEYS_SETTING,
    default_endpoint,
    is_tcp,
    key_file,
    keys_for,
    read_keys,
    runtime_dir,
)
from kovix._link.wire import CONTROL_FRAME, control_frames
from kovix.proto import engine_pb2, kobj_pb2

__all__ = [
    "CONTROL_FRAME",
    "DEFAULT_TIMEOUT",
    "DEFAULT_WINDOW",
    "DEFAULT_WINDOW_BYTES",
    "MAX_WINDOW",
    "ENDPOINT_SETTING",
    "KEYS_SETTING",
    "SOCKET_BUFFER",
    "EngineError",
    "Socket",
    "default_endpoint",
    "key_file",
    "read_keys",
    "runtime_dir",
]

DEFAULT_TIMEOUT = 5.0
DEFAULT_WINDOW = 256  # envelopes sent and not yet answered
DEFAULT_WINDOW_BYTES = 64 << 20  # their encoded size
# The engine keeps up to 1000 answers per client unread (its answer queue), however late its transport
# counts what was read; past them it may drop answers. A window this size leaves room for the pings and
# cancels that may travel besides the envelopes.
MAX_WINDOW = 960
_PROBE_WAIT = 1.0  # how long a tcp link that got no answer watches for a refused handshake
_HELD_SLICE = 0.02  # a held debug send's wait looks at the link this often, taking its turn only to look
_STOP = kobj_pb2.STOP
_WAITING = ("form", "load")  # payloads whose answer carries data
_WAITING_TYPES = ("Load", "Save")
_DONE = engine_pb2.Reply()  # a plain answer; never written to
_open_links: set[Socket] = set()  # links with a connection; kept alive until closed so nothing is lost
_inherited: list[Connection] = []  # a forked child's copies of its parent's connections, never touched
_exit_hook_pid = 0  # the process whose multiprocessing exit runs _deliver_at_exit


class _Held(NamedTuple):
    """A debug send the engine holds: its call waits for the release out of turn."""

    conn: Connection
    record: Record


class EngineError(RuntimeError):
    """The engine refused a message; the text names the refused envelope and gives the engine's reason."""


def _too_large(message: Any, size: int, limit: int) -> EngineError:
    # In the engine's own words for an envelope over its limit.
    reason = f"message of {size} bytes is larger than the engine's limit of {limit} bytes"
    return EngineError(refusal(envelope_record(0, message, size), reason))


@atexit.register
def _deliver_at_exit() -> None:
    # What a script queued reaches the engine when it exits normally; a problem gets one line on stderr.
    for link in list(_open_links):
        try:
            link.close()
        except (ConnectionError, EngineError) as error:
            print(f"kovix: at exit: {error}", file=sys.stderr)


def _watch_worker_exit() -> None:
    # A multiprocessing worker ends with os._exit, past atexit; its exit runs these finalizers instead.
    # (Their module is imported with this one: an interrupt inside an import here would be lost.)
    global _exit_hook_pid
    if _exit_hook_pid != os.getpid():
        multiprocessing_util.Finalize(None, _deliver_at_exit, exitpriority=0)
        _exit_hook_pid = os.getpid()


def _forget_links_in_child() -> None:
    # A forked child must not use its parent's sockets, nor close them: they are kept aside, untouched.
    # What the parent sent is the parent's to deliver; each link connects anew on its next use.
    for link in list(_open_links):
        if link._conn is not None:
            _inherited.append(link._conn)
        link._conn = None
        link._lock = threading.Lock()  # another thread of the parent may have held it
        link._refusals.clear()
        link._notices.clear()
    _open_links.clear()


os.register_at_fork(after_in_child=_forget_links_in_child)


class Socket:
    """The link to one engine: sends envelopes in order and returns the engine's answers.

    Each answer names its request, so it is matched to its own envelope whatever happens in between:
    a call cut short (Ctrl-C, a signal handler that raises), another thread's calls, a reconnection.
    The connection reconnects by itself; an engine replaced meanwhile is told once, with the
    envelopes the old one left without an answer.
    """

    def __init__(
        self,
        endpoint: str | None = None,
        timeout: float = DEFAULT_TIMEOUT,
        window: int = DEFAULT_WINDOW,
        window_bytes: int = DEFAULT_WINDOW_BYTES,
    ) -> None:
        if window < 1 or window_bytes < 1:
            raise ValueError(f"window and window_bytes must be at least 1, got {window} and {window_bytes}")
        if window > MAX_WINDOW:
            raise ValueError(
                f"window must be at most {MAX_WINDOW}, got {window}: the engine keeps up to 1000 "
                "answers per client unread"
            )
        self.endpoint = endpoint or default_endpoint()
        self.timeout = timeout
        self.window = window
        self.window_bytes = window_bytes
        # Calls take turns, each in a `with self._lock:` block. CPython runs a signal handler only at a
        # call or a backward jump, never between taking the lock and entering the block nor between
        # leaving it and giving the lock back, so no Ctrl-C leaks the turn. The block stands on the
        # `with` line itself (the bytecode is the same) because the tests' tracer, which raises at any
        # line event, would otherwise raise where no signal can: at the line event of the release.
        # No turn lasts while a held debug send waits for its release.
        self._lock = threading.Lock()
        self._conn: Connection | None = None
        self._refusals: list[str] = []  # refusals of pipelined envelopes not yet raised
        self._notices: list[str] = []  # answers that cannot be known, not yet told
        self._last: tuple[int, bytes] | None = None  # identity and bytes of the last envelope handed over

    # -- interface ------------------------------------------------------
    def add_to_q(self, message: Any, debug: bool = False) -> kobj_pb2.Kobj | None:
        """Send one envelope; return the engine's reply envelope to a form query or load, else None.

        The envelope is encoded at once. A plain envelope goes out without waiting for its answer
        (at most ``window`` envelopes and ``window_bytes`` bytes wait at a time); a form query, a
        load or a save waits for its answer, and a debug send (opcode STOP) returns only when the engine
        releases the script. Raises EngineError when the engine has refused this envelope or an
        earlier one whose refusal was not raised yet (then this envelope is not sent), or when the
        envelope is larger than the engine takes (then it is not sent either), and ConnectionError
        when no engine answers (what was sent stays queued for it, within the window), when ZeroMQ will
        not send the envelope (naming its errno), or once for answers that cannot be known (an engine
        replaced, an interrupted call).
        """
        try:
            data = message.SerializeToString()
        except BaseException:
            self._last = None
            raise
        self._last = (id(message), data)
        with self._lock: result = self._add(message, data, debug)  # noqa: E701 (see _lock)
        if type(result) is _Held:
            reply = self._wait_for_release(result.conn, result.record)
            return self._result(result.record, reply)
        return result

    def flush(self) -> None:
        """Wait until the engine has answered every envelope sent; raise a refusal among them."""
        with self._lock: self._flush()  # noqa: E701

    def encoded(self, message: Any) -> bytes | None:
        """The bytes of the last envelope handed to :meth:`add_to_q`, when that was ``message``."""
        last = self._last
        if last is not None and last[0] == id(message):
            return last[1]
        return None

    def ping(self, timeout: float = 1.0) -> bool:
        """True when an engine answers at the endpoint within ``timeout`` seconds.

        Raises ConnectionError when one is there that will not serve this client (it refuses its keys,
        or is older than it), or when the endpoint's directory or keys are refused.
        """
        with self._lock: return self._ping_engine(timeout)  # noqa: E701

    def close(self) -> None:
        """Deliver what is queued, then close the link; the engine keeps running.

        Raises ConnectionError when no engine answers within the timeout, and EngineError for a
        refusal not raised yet; the link is closed either way. A close cut short (Ctrl-C) leaves the
        link open, so that what is queued is still delivered, by the next close or at exit.
        """
        with self._lock: self._close()  # noqa: E701

    def request_lifetime(self, keep: bool, idle_exit: float) -> None:
        """Ask the engine to stay up at least ``idle_exit`` seconds once its last client has gone, or,
        with ``keep``, until it is stopped; the engine keeps the longest lifetime any client asked for.

        Raises EngineError when the engine refuses the request (an engine older than this client),
        and ConnectionError when no engine answers within the timeout.
        """
        request = control_frames(engine_pb2.Control.LIFETIME, keep=keep, idle_exit=idle_exit)
        with self._lock: reply = self._control(self._connection(), "lifetime request", request)  # noqa: E701
        if reply.error:
            raise EngineError(f"The engine at {self.endpoint} refused the lifetime request: {reply.error}")

    # -- the calls, each in its turn ------------------------------------
    def _add(self, message: Any, data: bytes, debug: bool) -> Any:
        conn = self._conn
        if conn is None or not conn.greeted:
            conn = self._connection()
        if len(conn.booked) >= conn.read_at:
            conn.take_arrived()
        if self._refusals or self._notices or conn.untold:
            self._raise_pending(conn)
        # Only a form query or a load gets an answer with data, and a save's file is read by scripts at
        # once: these wait for their answer; a debug send waits until the engine releases the script.
        try:
            waits = (
                debug
                or message.opcode == _STOP
                or message.WhichOneof("data") in _WAITING
                or message.type in _WAITING_TYPES
            )
        except (AttributeError, ValueError):  # not an envelope: it waits for nothing
            waits = False
        if not waits:
            size = len(data)
            if size > conn.limit or len(conn.booked) >= self.window or conn.bytes + size > self.window_bytes:
                self._make_room(conn, message, size)
            try:
                conn.send_envelope(message, data)
            except Ended:
                self._discard(conn)
                raise self._ended() from None
            return None
        record, reply = self._request(conn, message, data)
        if not reply.held:
            return self._result(record, reply)
        conn.hold(record)
        return _Held(conn, record)

    def _flush(self) -> None:
        conn = self._conn
        if conn is not None:
            self._drain(conn)
        self._raise_pending(conn)

    def _ping_engine(self, timeout: float) -> bool:
        conn = self._conn or self._open()
        try:
            if self._ping(conn, timeout) is not None:
                return True
        except Refused:
            raise
        except ConnectionError:
            return False
        if self._give_up_unreached(conn):  # it never reached an engine: given up, and a refused key is said
            raise self._refused_key()
        return False

    def _close(self) -> None:
        conn = self._conn
        if conn is not None:
            try:
                self._drain(conn)
            except (ConnectionError, EngineError):
                self._discard(conn)
                raise
            self._discard(conn)
        self._last = None
        self._raise_pending(None)

    # -- connection -----------------------------------------------------
    def _open(self) -> Connection:
        keys = keys_for(self.endpoint)  # a refused directory or missing keys: an error before any socket
        _open_links.add(self)  # first: a link with a connection is always delivered at exit
        _watch_worker_exit()
        conn = Connection(self.endpoint, keys, self._refusals, self.timeout)
        self._conn = conn
        return conn

    def _connection(self) -> Connection:
        """The connection, made when there is none; greeted, so that the engine's limit is known."""
        conn = self._conn or self._open()
        if not conn.greeted and self._ping(conn, self.timeout) is None:
            refused = self._give_up_unreached(conn)
            raise self._no_answer(conn, refused)
        return conn

    def _discard(self, conn: Connection) -> None:
        self._collect(conn)
        if self._conn is conn:
            self._conn = None
            _open_links.discard(self)
        conn.close()

    # -- requests -------------------------------------------------------
    def _make_room(self, conn: Connection, message: Any, size: int) -> None:
        """Refuse an envelope larger than the engine takes; wait until the window has room for it."""
        if size > conn.limit:
            raise _too_large(message, size, conn.limit)
        booked = conn.booked
        # Back-pressure: a full window waits for the oldest answers instead of growing.
        while booked and (len(booked) >= self.window or conn.bytes + size > self.window_bytes):
            self._next_answer(conn)
            conn.take_arrived()  # and every other answer already there, without a wait each

    def _request(self, conn: Connection, message: Any, data: bytes) -> tuple[Record, engine_pb2.Reply]:
        """Send an envelope that waits for its answer, after every earlier one is answered."""
        self._drain(conn)  # a refusal of an earlier envelope is raised before this one goes
        self._raise_pending(conn)
        if len(data) > conn.limit:
            raise _too_large(message, len(data), conn.limit)
        try:
            record = conn.send_envelope(message, data)
        except Ended:
            self._discard(conn)
            raise self._ended() from None
        reply = self._await(conn, record.number, self.timeout)
        if reply is None:
            refused = self._give_up_unreached(conn)
            raise self._no_answer(conn, refused)
        return record, reply

    @staticmethod
    def _result(record: Record, reply: engine_pb2.Reply) -> kobj_pb2.Kobj | None:
        if reply.error:
            raise EngineError(refusal(record, reply.error))
        return reply.kobj if reply.HasField("kobj") else None

    def _control(self, conn: Connection, name: str, frames: list[bytes]) -> engine_pb2.Reply:
        try:
            number = conn.send_control(name, frames)
        except Ended:
            self._discard(conn)
            raise self._ended() from None
        reply = self._await(conn, number, self.timeout)
        if reply is None:
            refused = self._give_up_unreached(conn)
            raise self._no_answer(conn, refused)
        return reply

    def _ping(self, conn: Connection, timeout: float) -> engine_pb2.Reply | None:
        """Ping the engine; its answer gives its message limit. None when none came within ``timeout``.

        A ping already on its way stands for a new one, and the answer to a later ping (one sent to
        the engine that replaced the pinged one) stands for its answer.
        """
        try:
            number = conn.send_fence()
        except Ended:
            self._discard(conn)
            raise self._ended() from None
        reply = self._await(conn, number, timeout, later=True)
        if reply is not None:
            conn.greet(reply)
        return reply

    def _wait_for_release(self, conn: Connection, record: Record) -> engine_pb2.Reply:
        # The answer to a held send comes when someone releases the engine, which may take hours. The
        # link is held only to look, so other threads' calls go on. The engine is watched meanwhile:
        # silence for a timeout ends the wait, and so does another engine at the endpoint (the one that
        # held the send is gone).
        started = time.monotonic()
        try:
            while True:
                with self._lock: reply = self._held_step(conn, record, started)  # noqa: E701
                if reply is not None:
                    return reply
                time.sleep(_HELD_SLICE)  # the other threads' turn
        finally:
            with self._lock: conn.unhold(record.number)  # noqa: E701

    def _held_step(self, conn: Connection, record: Record, started: float) -> engine_pb2.Reply | None:
        number = record.number
        if self._conn is not conn:
            raise ConnectionError(
                f"The link to the engine at {self.endpoint} was closed while the engine held a debug "
                "send; the send did not complete."
            )
        for _ in range(2):  # what has arrived, then what the look below reads
            reply = conn.take_released(number)
            if reply is not None:
                return reply
            if number not in conn.held:  # another engine answers: the one that held it is gone
                told = self._take_notices(conn)
                raise self._held_send_lost("was replaced", told)
            now = time.monotonic()
            if now - max(started, conn.heard, conn.alive) >= self.timeout:
                told = self._take_notices(conn)
                raise self._held_send_lost("stopped answering", told)
            try:
                if conn.answer(now, 0, started) is None:
                    return None
            except Ended:
                self._discard(conn)
                raise self._ended() from None
            conn.take_arrived()
        return None

    def _held_send_lost(self, what: str, told: str) -> ConnectionError:
        return ConnectionError(
            f"The engine at {self.endpoint} {what} while it held a debug send; the send did not "
            f"complete.{' ' + told if told else ''}"
        )

    # -- answers --------------------------------------------------------
    def _await(
        self, conn: Connection, number: int, timeout: float, later: bool = False
    ) -> engine_pb2.Reply | None:
        """The answer to request ``number`` (with ``later``: or to a later one), booking every other
        answer read before it; None when it did not come within ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                got = conn.answer(deadline, number)
            except Ended:
                self._discard(conn)
                raise self._ended() from None
            except Unreadable as exc:
                raise EngineError(str(exc)) from exc.__cause__
            if got is None:
                return None
            answered, reply = got
            if answered == number or (later and answered > number):
                return reply if reply is not None else _DONE
            if answered > number:  # its answer went to an engine that has since been replaced
                self._raise_pending(conn)

    def _next_answer(self, conn: Connection) -> None:
        """Wait for the next answer (a flush, a full window) and book it."""
        try:
            got = conn.answer(time.monotonic() + self.timeout)
        except Ended:
            self._discard(conn)
            raise self._ended() from None
        if got is None:
            refused = self._give_up_unreached(conn)
            raise self._no_answer(conn, refused)

    def _drain(self, conn: Connection) -> None:
        while conn.booked:
            self._next_answer(conn)
            if conn.booked:
                conn.take_arrived()
        conn.drained()

    # -- what goes wrong --------------------------------------------------
    def _raise_pending(self, conn: Connection | None) -> None:
        """Raise what the link has not said yet: answers that cannot be known, then refusals."""
        told = self._take_notices(conn)
        if told:
            raise ConnectionError(told)
        if self._refusals:
            first, more = self._refusals[0], len(self._refusals) - 1
            self._refusals.clear()
            raise EngineError(first + (f" (and {more} later refusal(s))" if more else ""))

    def _take_notices(self, conn: Connection | None) -> str:
        """What the link has not said yet of answers that cannot be known, as one text; told once."""
        if conn is not None and conn.untold:
            self._collect(conn)
        told = " ".join(self._notices)
        self._notices.clear()
        return told

    def _collect(self, conn: Connection) -> None:
        """Turn what a connection booked as unknown into the link's notices."""
        replaced, dropped, lost = conn.untold_records()
        if replaced:
            self._notices.append(
                f"The engine at {self.endpoint} was replaced (it stopped or was restarted, and another "
                f"engine answers now).{_unanswered(dropped, 'sent to the old one')} Later calls go on "
                "with the engine that answers now."
            )
        if lost:
            self._notices.append(
                f"The engine's answers to {len(lost)} envelope(s) were lost, the oldest {named(lost[0])}: "
                "a call that read them was interrupted. If the engine refused one of them, that refusal "
                "is not raised; later answers are matched as before."
            )

    def _give_up_unreached(self, conn: Connection) -> bool:
        """Decide what becomes of a connection whose call got no answer within the timeout; return
        whether the engine refuses this client's handshake (on tcp, watched for up to 1 s).

        A connection that never reached an engine is given up. Any other keeps what it sent: an engine
        that resumes still gets it, in order, and the window bounds it meanwhile.
        """
        if conn.incarnation:
            return False
        self._discard(conn)
        return is_tcp(self.endpoint) and handshake_refused(self.endpoint, conn.keys, _PROBE_WAIT)

    def _no_answer(self, conn: Connection, refused: bool) -> ConnectionError:
        """What a call raises when no answer came within the timeout (see _give_up_unreached)."""
        if refused:
            return self._refused_key()
        if not conn.incarnation:
            keys = f" For tcp, the engine must use the keys in {key_file()}." if is_tcp(self.endpoint) else ""
            return ConnectionError(
                f"No engine answered at {self.endpoint} within {self.timeout:g} s. Start one with "
                f"`kovix-engine --endpoint {self.endpoint}` (or `kovix-engine` for the default endpoint), "
                f"or call kovix.Context().launch().{keys}"
            )
        waiting = conn.unanswered()
        kept = (
            f" They stay queued for it; sends wait while {self.window} envelopes or "
            f"{self.window_bytes} bytes are queued."
            if waiting
            else ""
        )
        return ConnectionError(
            f"No engine answered at {self.endpoint} within {self.timeout:g} s (it stopped, or is busy)."
            f"{_unanswered(waiting, 'sent to it')}{kept}"
        )

    def _ended(self) -> ConnectionError:
        """What a call raises when ZeroMQ gave the connection up (its handshake failed); the caller has
        discarded the connection."""
        if is_tcp(self.endpoint):
            return self._refused_key()
        return ConnectionError(
            f"The handshake with {self.endpoint} failed: what serves that endpoint is no engine this "
            "client can talk to."
        )

    def _refused_key(self) -> Refused:
        return Refused(
            f"The engine at {self.endpoint} refused this client's key: the CURVE keys in {key_file()} "
            "must be the ones the engine uses (copy its key file, without the server-secret line)."
        )


def _unanswered(records: list[Record], where: str) -> str:
    if not records:
        return ""
    return f" {len(records)} envelope(s) {where} got no answer, the oldest {named(records[0])}."
