"""Connection to the engine (``kovix-engine``) over ZeroMQ: one envelope out, one answer back.

Plain sends are pipelined once the engine has answered on the link: an envelope goes out without
waiting for its answer, and answers are read as they arrive (on later sends, in :meth:`Socket.flush`
and on close), oldest first. Sends whose answer carries data (form queries, loads), saves and debug
sends wait for their answer, after every earlier one. What is queued at interpreter exit is delivered.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import stat
import sys
import time
from collections import deque
from typing import Any, NamedTuple, cast

import zmq
from google.protobuf.message import DecodeError

from kovix.proto import engine_pb2, kobj_pb2

ENDPOINT_SETTING = "KOVIX_ENGINE"
KEYS_SETTING = "KOVIX_ENGINE_KEYS"
CONTROL_FRAME = b"kovix.Control"
DEFAULT_TIMEOUT = 5.0
DEFAULT_WINDOW = 256  # envelopes sent and not yet answered
DEFAULT_WINDOW_BYTES = 64 << 20  # their encoded size
SOCKET_BUFFER = 4 << 20  # kernel buffer of the link, each way
_ZERO_COPY_BYTES = 65536  # larger frames are handed to ZeroMQ without a copy
_READ_BATCH = 64  # answers are looked for once this many more envelopes await theirs
_EVENTS, _POLLIN, _NOBLOCK = int(zmq.EVENTS), int(zmq.POLLIN), int(zmq.NOBLOCK)  # plain ints: cheaper


def runtime_dir() -> str:
    """Per-user directory of the default endpoint: $XDG_RUNTIME_DIR/kovix, else /tmp/kovix-<uid>."""
    xdg = os.environ.get("XDG_RUNTIME_DIR", "")
    if xdg.startswith("/") and os.path.isdir(xdg):
        return os.path.join(xdg, "kovix")
    return f"/tmp/kovix-{os.getuid()}"


def default_endpoint() -> str:
    """The engine's address: the setting KOVIX_ENGINE, else an ipc socket in :func:`runtime_dir`."""
    return os.environ.get(ENDPOINT_SETTING) or f"ipc://{runtime_dir()}/engine.sock"


def key_file() -> str:
    """The CURVE key file of tcp endpoints: KOVIX_ENGINE_KEYS, else <config dir>/kovix/engine.keys."""
    configured = os.environ.get(KEYS_SETTING)
    if configured:
        return configured
    config = os.environ.get("XDG_CONFIG_HOME", "")
    if not config.startswith("/"):
        config = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(config, "kovix", "engine.keys")


def read_keys(path: str | None = None) -> dict[str, bytes]:
    """The key pairs in the key file (Z85 text), refused unless the file is this user's and mode 0600."""
    path = path or key_file()
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        raise ConnectionError(
            f"No CURVE keys at {path}: tcp endpoints need them. Make them with `kovix-engine keys` "
            f"where the engine runs and copy that file (mode 0600) to the client, or set {KEYS_SETTING}."
        ) from None
    except OSError as error:
        raise ConnectionError(f"Cannot read the CURVE keys at {path}: {error}") from None
    with os.fdopen(fd) as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
            raise ConnectionError(
                f"Refusing the CURVE keys at {path}: it must be a file of this user with mode 0600"
            )
        keys = {}
        for line in f:
            name, sep, value = line.partition("=")
            if sep and not name.lstrip().startswith("#"):
                keys[name.strip()] = value.strip().encode()
    missing = {"server-public", "client-public", "client-secret"} - set(keys)
    if missing:
        raise ConnectionError(f"The CURVE key file {path} lacks {', '.join(sorted(missing))}")
    for name in ("server-public", "client-public", "client-secret"):
        if not _is_z85_key(keys[name]):
            raise ConnectionError(
                f"The CURVE key file {path} holds a malformed {name}: expected 40 characters of Z85 "
                "text (as `kovix-engine keys` writes them)"
            )
    return keys


_Z85 = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"


def _is_z85_key(text: bytes) -> bool:
    """True for a CURVE key as Z85 text: 40 characters, each group of 5 a number below 2**32."""
    if len(text) != 40:
        return False
    for start in range(0, 40, 5):
        value = 0
        for char in text[start : start + 5]:
            digit = _Z85.find(char)
            if digit < 0:
                return False
            value = value * 85 + digit
        if value >= 1 << 32:
            return False
    return True


def _ipc_dir(endpoint: str) -> str | None:
    """The directory of an ipc endpoint's socket file, normalised; None for other transports."""
    path = endpoint.removeprefix("ipc://")
    if path == endpoint or path.startswith("@"):
        return None
    return os.path.realpath(os.path.dirname(os.path.abspath(path)))


def _check_private_dir(path: str) -> None:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise ConnectionError(
            f"Refusing the engine socket in {path}: it must be a directory of this user with mode 0700"
        )


def _control_frames(request: engine_pb2.Control) -> list[bytes]:
    return [CONTROL_FRAME, request.SerializeToString()]


_PING = _control_frames(engine_pb2.Control(command=engine_pb2.Control.PING))


class EngineError(RuntimeError):
    """The engine refused a message; the text names the refused envelope and gives the engine's reason."""


class _Sent(NamedTuple):
    type: str
    name: str
    id: int
    size: int


_new_tuple = tuple.__new__  # builds a _Sent without its generated constructor's extra call


def _sent(message: Any, size: int) -> _Sent:
    try:
        return _new_tuple(_Sent, (message.type, message.name, message.id, size))
    except AttributeError:  # not an envelope; the engine will say what it is
        return _Sent(
            getattr(message, "type", "?"), getattr(message, "name", "?"), getattr(message, "id", 0), size
        )


def _named(sent: _Sent) -> str:
    return f"{sent.type} {sent.name!r} (id {sent.id})"


def _refusal(sent: _Sent, reason: str) -> str:
    return f"The engine refused {_named(sent)}: {reason}"


def _too_large(size: int, limit: int) -> str:
    # The engine's own words for an envelope over its limit.
    return f"message of {size} bytes is larger than the engine's limit of {limit} bytes"


def _unreadable(frame: bytes, exc: Exception) -> EngineError:
    return EngineError(
        f"Cannot read the engine's answer ({len(frame)} bytes): {exc}. Answers that nest deeper "
        "than protobuf's limit of 100 levels cannot be read (a form with subform data over a "
        "deep chain of panels: ask without has_subform_data)."
    )


def _waits(message: Any, debug: bool) -> bool:
    # Only a form query or a load gets an answer with data, and a save's file is read by scripts at
    # once: these wait for their answer; a debug send waits until the engine releases the script.
    if debug:
        return True
    try:
        return (
            message.opcode == _STOP
            or message.WhichOneof("data") in _WAITING
            or message.type in _WAITING_TYPES
        )
    except (AttributeError, ValueError):  # not an envelope: it waits for nothing
        return False


_STOP = kobj_pb2.STOP
_WAITING = ("form", "load")  # payloads whose answer carries data
_WAITING_TYPES = ("Load", "Save")
_NO_LIMIT = sys.maxsize  # the engine's message limit before it is known
# Connection events watched on every link; a link's socket never reconnects by itself.
_CONNECTED = int(zmq.EVENT_CONNECTED)
_KEY_REFUSED = int(
    zmq.EVENT_HANDSHAKE_FAILED_AUTH
    | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL
    | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL
)
_DOWN = int(zmq.EVENT_DISCONNECTED | zmq.EVENT_CLOSED) | _KEY_REFUSED
_WATCHED = _CONNECTED | _DOWN
# Where an exception (an interrupt, a signal handler that raises) cut the bookkeeping of a link: at
# its oldest unanswered envelope, at its newest, or where only a new connection sets it right.
_HEAD, _TAIL, _RENEW = "head", "tail", "renew"
_open_links: set[Socket] = set()  # connected links; kept alive until closed so nothing queued is lost
_exit_hook_pid = 0  # the process whose multiprocessing exit runs _deliver_at_exit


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
    global _exit_hook_pid
    if _exit_hook_pid != os.getpid():
        from multiprocessing import util

        util.Finalize(None, _deliver_at_exit, exitpriority=0)
        _exit_hook_pid = os.getpid()


def _forget_links_in_child() -> None:
    # A forked child must not use the parent's sockets (closing them there is a no-op, so dropping
    # them is safe); what the parent sent is the parent's to deliver. Each link connects anew on use.
    for link in list(_open_links):
        link._forget()
        link._refusals.clear()


os.register_at_fork(after_in_child=_forget_links_in_child)


class Socket:
    """The link to one engine: sends envelopes in order and returns the engine's answers.

    Each answer is matched to its own envelope: answers come in the order the envelopes went out, and
    the link keeps that order even when a call is cut short (Ctrl-C, a signal handler that raises): the
    next call resynchronises with a ping, or reconnects where that cannot work, and says so when an
    answer could not be matched. The link's socket never reconnects by itself: when the connection
    drops (the engine stopped or was restarted), envelopes left without an answer raise one
    ConnectionError, and the next call connects anew.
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
        self.endpoint = endpoint or default_endpoint()
        self.timeout = timeout
        self.window = window
        self.window_bytes = window_bytes
        self._sock: zmq.Socket | None = None
        self._monitor: zmq.Socket | None = None  # connection events of _sock
        self._poller: zmq.Poller | None = None  # _sock and _monitor, for waits
        self._seen = 0  # connection events seen on _sock
        self._pending_pongs = 0  # answers to liveness pings not yet read
        self._in_flight: deque[_Sent] = deque()  # envelopes sent and not yet answered, oldest first
        self._in_flight_bytes = 0
        self._read_at = _READ_BATCH  # envelopes awaiting their answer at which arrived answers are read
        self._refusals: list[str] = []  # refusals of pipelined envelopes not yet raised
        self._last: tuple[Any, bytes] | None = None
        self._answered = False  # the engine has answered a ping on _sock: sends may pipeline
        self._limit = _NO_LIMIT  # the largest envelope the engine takes
        self._unsure: str | None = None  # where an exception cut the bookkeeping (_HEAD, _TAIL, _RENEW)
        self._awaiting: _Sent | None = None  # the envelope whose answer a waiting send reads

    # -- transport ------------------------------------------------------
    def _socket(self) -> zmq.Socket:
        if self._sock is None:
            directory = _ipc_dir(self.endpoint)
            if directory is not None and directory == os.path.realpath(runtime_dir()):
                _check_private_dir(runtime_dir())
            keys = read_keys() if self.endpoint.startswith("tcp://") else None
            sock: zmq.Socket = zmq.Context.instance().socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.SNDBUF, SOCKET_BUFFER)
            sock.setsockopt(zmq.RCVBUF, SOCKET_BUFFER)
            # One socket, one connection: every answer read on it comes from the engine that was sent
            # the envelopes. A dropped connection shows in the monitor; the link then connects anew.
            sock.setsockopt(zmq.RECONNECT_IVL, -1)
            if keys is not None:
                sock.curve_serverkey = keys["server-public"]
                sock.curve_publickey = keys["client-public"]
                sock.curve_secretkey = keys["client-secret"]
            monitor = sock.get_monitor_socket(_WATCHED)
            sock.connect(self.endpoint)
            poller = zmq.Poller()
            poller.register(sock, zmq.POLLIN)
            poller.register(monitor, zmq.POLLIN)
            self._forget()  # nothing is in flight on a new connection
            self._sock, self._monitor, self._poller = sock, monitor, poller
            self._seen = 0
            _open_links.add(self)
            _watch_worker_exit()
        return self._sock

    def _forget(self) -> None:
        """Drop the connection's sockets, without closing them, and all that was booked on it; the
        events seen on it stay, to tell why it ended."""
        self._sock = self._monitor = self._poller = None
        self._in_flight.clear()
        self._in_flight_bytes = 0
        self._read_at = _READ_BATCH
        self._pending_pongs = 0
        self._unsure = self._awaiting = None
        self._answered = False
        self._limit = _NO_LIMIT
        _open_links.discard(self)

    def _reset(self, linger: int = 0) -> None:
        # A fresh socket on the next call, so a late answer is never taken for the next one's.
        sock, monitor = self._sock, self._monitor
        self._forget()
        if sock is not None:
            if not sock.closed:
                with contextlib.suppress(zmq.ZMQError):
                    sock.disable_monitor()
            if monitor is not None:
                monitor.close(linger=0)
            sock.close(linger=linger)

    def _no_engine(self) -> ConnectionError:
        unanswered = len(self._in_flight)
        self._reset()
        lost = f" {unanswered} envelope(s) sent to it got no answer." if unanswered else ""
        keys = (
            f" For tcp, the engine must use the keys in {key_file()}."
            if self.endpoint.startswith("tcp://")
            else ""
        )
        return ConnectionError(
            f"No engine answered at {self.endpoint} within {self.timeout:g} s. Start one with "
            f"`kovix-engine --endpoint {self.endpoint}` (or `kovix-engine` for the default endpoint), "
            f"or call kovix.Context().launch().{keys}{lost}"
        )

    def _gone(self) -> ConnectionError:
        """The error for a connection that dropped (or never came); the link is reset."""
        seen, unanswered = self._seen, list(self._in_flight)
        if seen & _KEY_REFUSED:
            self._reset()
            return ConnectionError(
                f"The engine at {self.endpoint} refused this client's key: the CURVE keys in {key_file()} "
                "must be the ones the engine uses (copy its key file, without the server-secret line)."
            )
        if not seen & _CONNECTED:
            return self._no_engine()
        self._reset()
        lost = (
            f" {len(unanswered)} envelope(s) sent to it got no answer and may be lost, the oldest "
            f"{_named(unanswered[0])}."
            if unanswered
            else ""
        )
        return ConnectionError(
            f"The connection to the engine at {self.endpoint} dropped (the engine stopped or was "
            f"restarted).{lost} The next call connects again."
        )

    def _look(self) -> int:
        """The connection events seen so far on the socket."""
        monitor = self._monitor
        if monitor is not None:
            while cast(int, monitor.getsockopt(_EVENTS)) & _POLLIN:
                event, _endpoint = monitor.recv_multipart()
                self._seen |= int.from_bytes(event[:2], "little")
        return self._seen

    def _wait(self, timeout: float, out: bool = False) -> bool:
        """Wait until the socket can be read (or written, with ``out``): False when ``timeout`` seconds
        pass first; the error of _gone when the connection dropped or never came."""
        sock = self._socket()
        flag = zmq.POLLOUT if out else _POLLIN
        if cast(int, sock.getsockopt(_EVENTS)) & flag:
            return True
        if self._look() & _DOWN:
            raise self._gone()
        poller: zmq.Poller
        if out:
            poller = zmq.Poller()
            poller.register(sock, zmq.POLLOUT)
            poller.register(self._monitor, zmq.POLLIN)
        else:
            poller = cast(zmq.Poller, self._poller)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            ready = dict(poller.poll(max(0, int(left * 1000))))
            if ready.get(sock, 0) & flag:
                return True
            if self._look() & _DOWN:
                # Answers that arrived before the drop are read first; none can come after it.
                if not out and sock.poll(50, _POLLIN):
                    return True
                raise self._gone()
            if left <= 0:
                return False

    def _send(self, frames: list[bytes], timeout: float | None = None) -> None:
        if not self._wait(self.timeout if timeout is None else timeout, out=True):
            raise self._no_engine()
        sock = cast(zmq.Socket, self._sock)
        sock.send_multipart(frames, copy=len(frames[-1]) < _ZERO_COPY_BYTES)

    def _next(self, timeout: float) -> engine_pb2.Reply | None:
        """The next message from the engine, or None when none came within ``timeout`` seconds."""
        if not self._wait(timeout):
            return None
        frame = cast(zmq.Socket, self._sock).recv(copy=False).bytes
        reply = engine_pb2.Reply()
        try:
            reply.ParseFromString(frame)
        except DecodeError as exc:
            raise _unreadable(frame, exc) from exc
        return reply

    def _receive(self, timeout: float) -> engine_pb2.Reply | None:
        """The next answer, skipping the answers to earlier liveness pings."""
        while True:
            reply = self._next(timeout)
            if reply is None or not (reply.alive and self._pending_pongs):
                return reply
            self._pending_pongs -= 1

    def _hello(self, timeout: float) -> bool:
        """Ping the engine on a new connection and learn its message limit; False when none answers.

        A connection that fails at once is tried again on a new socket until ``timeout``, so that an
        engine that is still starting is found.
        """
        deadline = time.monotonic() + timeout
        while True:
            self._socket()
            self._unsure = _RENEW  # until the ping's answer is read
            try:
                self._send(_PING, max(0.0, deadline - time.monotonic()))
                reply = self._next(max(0.0, deadline - time.monotonic()))
            except ConnectionError:  # the link is reset
                if self._seen & _KEY_REFUSED:
                    raise
                if time.monotonic() >= deadline:
                    return False
                time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
                continue
            if reply is None:
                self._reset()
                return False
            self._unsure = None
            self._limit = reply.max_message_bytes or _NO_LIMIT
            self._answered = True
            return True

    # -- bookkeeping ----------------------------------------------------
    # Each span that sends or reads and books sets _unsure before it starts and clears it when done:
    # an exception anywhere in between (an interrupt, a signal handler raising) leaves it set, and the
    # next call resynchronises before anything else.
    def _resync(self) -> None:
        """Match the answers still to come to their envelopes again, after a cut span (see above).

        A ping goes out and every answer before its own is read: one answer per envelope in flight, or
        one fewer when the cut envelope never went out (_TAIL) or its answer was taken (_HEAD).
        """
        where, self._unsure = self._unsure, None
        if self._sock is None:
            return
        in_flight = self._in_flight
        if where == _RENEW:
            # A held debug send, a half-sent control request or a cut resync: only a new connection
            # is sure. What is queued still goes out; the answers to it are not read.
            unanswered = len(in_flight)
            self._reset(linger=int(self.timeout * 1000))
            if unanswered:
                raise ConnectionError(
                    f"A call on the link to {self.endpoint} was interrupted; the answers to {unanswered} "
                    "envelope(s) sent before it cannot be read (a refusal among them is not raised). "
                    "The link has connected anew."
                )
            return
        if self._awaiting is not None:  # a waiting send was cut: its envelope is the newest
            in_flight.append(self._awaiting)
            self._awaiting = None
        answers: list[engine_pb2.Reply] = []
        self._unsure = _RENEW  # until the ping's own answer is read
        self._send(_PING)
        while True:
            reply = self._next(self.timeout)
            if reply is None:
                raise self._no_engine()
            if reply.held:  # a held send answers again later: no ping can set that right
                return self._resync()
            if reply.alive:
                if not self._pending_pongs:
                    break
                self._pending_pongs -= 1
            else:
                answers.append(reply)
        taken: _Sent | None = None
        if len(answers) == len(in_flight) - 1:
            if where == _HEAD:
                taken = in_flight.popleft()
            else:
                in_flight.pop()  # it never went out, or its own waiting call read its answer
        if len(answers) == len(in_flight):
            for reply, sent in zip(answers, in_flight, strict=True):
                if reply.error:
                    self._refusals.append(_refusal(sent, reply.error))
        else:  # cannot happen with one cut; name nothing rather than the wrong envelope
            self._refusals += [
                f"The engine refused an envelope sent before an interrupted call: {reply.error}"
                for reply in answers
                if reply.error
            ]
        in_flight.clear()
        self._in_flight_bytes = 0
        self._read_at = _READ_BATCH
        self._unsure = None
        if taken is not None:
            raise ConnectionError(
                f"A call on the link to {self.endpoint} was interrupted while it read the answer to "
                f"{_named(taken)}; if the engine refused it, that refusal is not raised. Later answers "
                "are matched as before."
            )

    def _answer(self, reply: engine_pb2.Reply | None) -> None:
        """Book the answer (None: an empty one) to the oldest pipelined envelope."""
        in_flight = self._in_flight
        if reply is None:
            sent = in_flight.popleft()
            self._in_flight_bytes -= sent.size
            return
        if reply.alive and self._pending_pongs:
            self._pending_pongs -= 1
            return
        sent = in_flight[0]
        if reply.error:  # booked before the envelope leaves the queue: a cut never loses it
            self._refusals.append(_refusal(sent, reply.error))
        in_flight.popleft()
        self._in_flight_bytes -= sent.size

    def _take_arrived(self) -> None:
        """Book every answer that has already arrived, without waiting."""
        if self._unsure is not None:
            self._resync()
        sock = self._sock
        # One look at the socket's events, then every answer until none is left: cheaper than a look
        # before each answer. The next read waits until as many more envelopes await their answer.
        if sock is not None and cast(int, sock.getsockopt(_EVENTS)) & _POLLIN:
            recv, answer, parse = sock.recv, self._answer, engine_pb2.Reply.FromString
            self._unsure = _HEAD
            try:
                while self._in_flight:
                    raw = recv(_NOBLOCK)
                    answer(parse(raw) if raw else None)
            except zmq.Again:
                pass
            self._unsure = None
        self._read_at = len(self._in_flight) + _READ_BATCH

    def _await_answer(self) -> None:
        if not self._wait(self.timeout):
            raise self._no_engine()
        self._unsure = _HEAD
        raw = cast(zmq.Socket, self._sock).recv()
        try:
            reply = engine_pb2.Reply.FromString(raw) if raw else None
        except DecodeError as exc:  # taken from the socket: its envelope is answered
            sent = self._in_flight.popleft()
            self._in_flight_bytes -= sent.size
            self._unsure = None
            raise _unreadable(raw, exc) from exc
        self._answer(reply)
        self._unsure = None

    def _drain(self) -> None:
        if self._unsure is not None:
            self._resync()
        while self._in_flight:
            self._await_answer()
        self._read_at = _READ_BATCH

    def _raise_refusals(self) -> None:
        if self._refusals:
            first, more = self._refusals[0], len(self._refusals) - 1
            self._refusals.clear()
            raise EngineError(first + (f" (and {more} later refusal(s))" if more else ""))

    def _pipeline(self, message: Any, data: bytes) -> None:
        size, in_flight = len(data), self._in_flight
        if size > self._limit:
            raise EngineError(_refusal(_sent(message, size), _too_large(size, self._limit)))
        # Back-pressure: a full window waits for the oldest answers instead of growing.
        while in_flight and (
            len(in_flight) >= self.window or self._in_flight_bytes + size > self.window_bytes
        ):
            self._await_answer()
            self._take_arrived()  # and every other answer already there, without a wait each
        sock = self._sock or self._socket()
        self._unsure = _TAIL  # booked before it goes out; until both are done
        in_flight.append(_sent(message, size))
        self._in_flight_bytes += size
        try:
            sock.send(data, _NOBLOCK, size < _ZERO_COPY_BYTES)
        except zmq.Again:
            self._send([data])  # waits for room in the transport's queue
        self._unsure = None

    def _request(self, message: Any, data: bytes, debug: bool) -> kobj_pb2.Kobj | None:
        """Send an envelope after every earlier one is answered; wait for its answer if it waits."""
        self._drain()
        self._raise_refusals()
        if not self._answered and not self._hello(self.timeout):
            raise self._no_engine()
        if not _waits(message, debug):
            self._pipeline(message, data)
            return None
        sent = _sent(message, len(data))
        if sent.size > self._limit:
            raise EngineError(_refusal(sent, _too_large(sent.size, self._limit)))
        # Marked only when cut, not while it waits: a held debug send may wait for hours while other
        # threads flush the link. A held send answers twice, the second time whenever it is
        # released: a cut there needs a new connection.
        try:
            self._awaiting = sent  # until its answer is read
            self._send([data])
            reply = self._receive(self.timeout)
            if reply is None:
                raise self._no_engine()
            if reply.held:
                reply = self._wait_for_release()
            self._awaiting = None
        except EngineError:  # an unreadable answer, taken from the socket
            self._awaiting = None
            raise
        except BaseException:
            if self._awaiting is not None and self._sock is not None:
                self._unsure = _RENEW if debug or getattr(message, "opcode", None) == _STOP else _TAIL
            raise
        if reply.error:
            raise EngineError(_refusal(sent, reply.error))
        return reply.kobj if reply.HasField("kobj") else None

    def _control(self, request: engine_pb2.Control, timeout: float) -> engine_pb2.Reply | None:
        self._unsure = _RENEW  # two frames: a cut may leave half of one queued
        self._send(_control_frames(request), timeout)
        reply = self._receive(timeout)
        self._unsure = None
        return reply

    def _wait_for_release(self) -> engine_pb2.Reply:
        # The answer to a held send comes when someone releases the engine, which may take hours.
        # Whenever the engine has been silent for a timeout, ping it: its answer shows that it still
        # lives; silence after the ping ends the wait. A dropped connection ends it too: the engine
        # that held the send is gone.
        while True:
            try:
                reply = self._receive(self.timeout)
                if reply is not None:
                    return reply
                self._send(_PING)
                self._pending_pongs += 1
                reply = self._next(self.timeout)
            except ConnectionError:
                if self._sock is not None or self._seen & _KEY_REFUSED:
                    raise
                raise self._held_send_lost("went away") from None
            if reply is None:
                raise self._held_send_lost("stopped answering")
            if reply.alive:
                self._pending_pongs -= 1
            else:
                return reply  # released before the pong came; that pong is skipped later

    def _held_send_lost(self, what: str) -> ConnectionError:
        self._reset()
        return ConnectionError(
            f"The engine at {self.endpoint} {what} while it held a debug send; the send did not complete."
        )

    # -- interface ------------------------------------------------------
    def add_to_q(self, message: Any, debug: bool = False) -> kobj_pb2.Kobj | None:
        """Send one envelope; return the engine's reply envelope to a form query or load, else None.

        The envelope is encoded at once. A plain envelope goes out without waiting for its answer
        (at most ``window`` envelopes and ``window_bytes`` bytes wait at a time); a form query, a
        load or a save waits for its answer, and a debug send (opcode STOP) returns only when the engine
        releases the script. Raises EngineError when the engine has refused this envelope or an
        earlier one whose refusal was not raised yet (then this envelope is not sent), or when the
        envelope is larger than the engine takes (then it is not sent either), and ConnectionError
        when no engine answers or the connection dropped with envelopes unanswered.
        """
        data = message.SerializeToString()
        self._last = (message, data)
        if len(self._in_flight) >= self._read_at or self._unsure is not None:
            self._take_arrived()
        if self._refusals:
            self._raise_refusals()
        if self._answered and not _waits(message, debug):
            self._pipeline(message, data)
            return None
        return self._request(message, data, debug)

    def flush(self) -> None:
        """Wait until the engine has answered every envelope sent; raise a refusal among them."""
        self._drain()
        self._raise_refusals()

    def encoded(self, message: Any) -> bytes | None:
        """The bytes of the last envelope handed to :meth:`add_to_q`, when that was ``message``."""
        if self._last is not None and self._last[0] is message:
            return self._last[1]
        return None

    def ping(self, timeout: float = 1.0) -> bool:
        """True when an engine answers at the endpoint within ``timeout`` seconds."""
        self._socket()  # a refused directory or missing keys is an error, not an absent engine
        try:
            self._drain()  # answers to earlier envelopes come first
            if not self._answered:
                return self._hello(timeout)
            reply = self._control(engine_pb2.Control(command=engine_pb2.Control.PING), timeout)
        except ConnectionError:
            if self._seen & _KEY_REFUSED:
                raise
            return False
        if reply is None or not reply.alive:
            self._reset()
            return False
        return True

    def close(self) -> None:
        """Deliver what is queued, then close the link; the engine keeps running.

        Raises ConnectionError when no engine answers within the timeout, and EngineError for a
        refusal not raised yet; the link is closed either way.
        """
        try:
            self._drain()
        finally:
            self._reset()
            self._last = None
        self._raise_refusals()

    def request_lifetime(self, keep: bool, idle_exit: float) -> None:
        """Ask the engine to stay up at least ``idle_exit`` seconds once its last client has gone, or,
        with ``keep``, until it is stopped; the engine keeps the longest lifetime any client asked for.

        Raises EngineError when the engine refuses the request (an engine older than this client),
        and ConnectionError when no engine answers within the timeout.
        """
        request = engine_pb2.Control(command=engine_pb2.Control.LIFETIME, keep=keep, idle_exit=idle_exit)
        self._drain()  # answers to earlier envelopes come first
        reply = self._control(request, self.timeout)
        if reply is None:
            raise self._no_engine()
        if reply.error:
            raise EngineError(f"The engine at {self.endpoint} refused the lifetime request: {reply.error}")
