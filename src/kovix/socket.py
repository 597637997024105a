"""Connection to the engine (``kovix-engine``) over ZeroMQ: one envelope out, one answer back.

Plain sends are pipelined once the engine has answered on the link: an envelope goes out without
waiting for its answer, and answers are read as they arrive (on later sends, in :meth:`Socket.flush`
and on close), oldest first. Sends whose answer carries data (form queries, loads), saves and debug
sends wait for their answer, after every earlier one. What is queued at interpreter exit is delivered.
"""

from __future__ import annotations

import atexit
import os
import stat
import sys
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


def _control_frames(command: int) -> list[bytes]:
    return [CONTROL_FRAME, engine_pb2.Control(command=command).SerializeToString()]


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


def _refusal(sent: _Sent, reason: str) -> str:
    return f"The engine refused {sent.type} {sent.name!r} (id {sent.id}): {reason}"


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
_open_links: set[Socket] = set()  # connected links; kept alive until closed so nothing queued is lost


@atexit.register
def _deliver_at_exit() -> None:
    # What a script queued reaches the engine when it exits normally; a problem gets one line on stderr.
    for link in list(_open_links):
        try:
            link.close()
        except (ConnectionError, EngineError) as error:
            print(f"kovix: at exit: {error}", file=sys.stderr)


class Socket:
    """The link to one engine: sends envelopes in order and returns the engine's answers."""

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
        self._context: zmq.Context[Any] = zmq.Context.instance()
        self._sock: zmq.Socket | None = None
        self._pending_pongs = 0  # answers to liveness pings not yet read
        self._in_flight: deque[_Sent] = deque()  # pipelined envelopes, oldest first
        self._in_flight_bytes = 0
        self._read_at = _READ_BATCH  # envelopes awaiting their answer at which arrived answers are read
        self._refusals: list[str] = []  # refusals of pipelined envelopes not yet raised
        self._last: tuple[Any, bytes] | None = None
        self._answered = False  # the engine has answered on this socket: later sends may pipeline

    # -- transport ------------------------------------------------------
    def _socket(self) -> zmq.Socket:
        if self._sock is None:
            directory = _ipc_dir(self.endpoint)
            if directory is not None and directory == os.path.realpath(runtime_dir()):
                _check_private_dir(runtime_dir())
            keys = read_keys() if self.endpoint.startswith("tcp://") else None
            sock = self._context.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
            sock.setsockopt(zmq.SNDBUF, SOCKET_BUFFER)
            sock.setsockopt(zmq.RCVBUF, SOCKET_BUFFER)
            if keys is not None:
                sock.curve_serverkey = keys["server-public"]
                sock.curve_publickey = keys["client-public"]
                sock.curve_secretkey = keys["client-secret"]
            sock.connect(self.endpoint)
            self._sock = sock
            self._pending_pongs = 0
            self._answered = False
            _open_links.add(self)
        return self._sock

    def _reset(self) -> None:
        # A fresh socket on the next call, so a late answer is never taken for the next one's.
        if self._sock is not None:
            self._sock.close(linger=0)
            self._sock = None
        self._in_flight.clear()
        self._in_flight_bytes = 0
        self._read_at = _READ_BATCH
        _open_links.discard(self)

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

    def _send(self, frames: list[bytes], timeout: float | None = None) -> None:
        sock = self._socket()
        wait = self.timeout if timeout is None else timeout
        if not sock.poll(int(wait * 1000), zmq.POLLOUT):
            raise self._no_engine()
        sock.send_multipart(frames, copy=len(frames[-1]) < 65536)

    def _next(self, timeout: float) -> engine_pb2.Reply | None:
        """The next message from the engine, or None when none came within ``timeout`` seconds."""
        sock = self._socket()
        if not sock.poll(int(timeout * 1000), zmq.POLLIN):
            return None
        frame = sock.recv(copy=False).bytes
        reply = engine_pb2.Reply()
        try:
            reply.ParseFromString(frame)
        except DecodeError as exc:
            raise EngineError(
                f"Cannot read the engine's answer ({len(frame)} bytes): {exc}. Answers that nest deeper "
                "than protobuf's limit of 100 levels cannot be read (a form with subform data over a "
                "deep chain of panels: ask without has_subform_data)."
            ) from exc
        return reply

    def _receive(self, timeout: float) -> engine_pb2.Reply | None:
        """The next answer, skipping the answers to earlier liveness pings."""
        while True:
            reply = self._next(timeout)
            if reply is None or not (reply.alive and self._pending_pongs):
                return reply
            self._pending_pongs -= 1

    # -- pipelining -----------------------------------------------------
    def _answer(self, reply: engine_pb2.Reply | None) -> None:
        """Book the answer (None: an empty one) to the oldest pipelined envelope."""
        if reply is None:
            sent = self._in_flight.popleft()
            self._in_flight_bytes -= sent.size
            return
        if reply.alive and self._pending_pongs:
            self._pending_pongs -= 1
            return
        sent = self._in_flight.popleft()
        self._in_flight_bytes -= sent.size
        if reply.error:
            self._refusals.append(_refusal(sent, reply.error))

    def _take_arrived(self) -> None:
        """Book every answer that has already arrived, without waiting."""
        sock = self._sock
        # One look at the socket's events, then every answer until none is left: cheaper than a look
        # before each answer. The next read waits until as many more envelopes await their answer.
        if sock is not None and cast(int, sock.getsockopt(_EVENTS)) & _POLLIN:
            recv, answer, parse = sock.recv, self._answer, engine_pb2.Reply.FromString
            try:
                while self._in_flight:
                    raw = recv(_NOBLOCK)
                    answer(parse(raw) if raw else None)
            except zmq.Again:
                pass
        self._read_at = len(self._in_flight) + _READ_BATCH

    def _await_answer(self) -> None:
        reply = self._receive(self.timeout)
        if reply is None:
            raise self._no_engine()
        self._answer(reply)

    def _drain(self) -> None:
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
        # Back-pressure: a full window waits for the oldest answers instead of growing.
        while in_flight and (
            len(in_flight) >= self.window or self._in_flight_bytes + size > self.window_bytes
        ):
            self._await_answer()
            self._take_arrived()  # and every other answer already there, without a wait each
        sock = self._sock or self._socket()
        try:
            sock.send(data, _NOBLOCK, size < _ZERO_COPY_BYTES)
        except zmq.Again:
            self._send([data])
        in_flight.append(_sent(message, size))
        self._in_flight_bytes += size

    def _control(self, command: int, timeout: float) -> engine_pb2.Reply | None:
        self._send(_control_frames(command), timeout)
        return self._receive(timeout)

    def _wait_for_release(self) -> engine_pb2.Reply:
        # The answer to a held send comes when someone releases the engine, which may take hours.
        # Whenever the engine has been silent for a timeout, ping it: its answer shows that it still
        # lives; silence after the ping ends the wait. A dropped connection ends it too: the engine
        # that held the send is gone, even when another one answers at the endpoint by now.
        sock = self._socket()
        monitor = sock.get_monitor_socket(zmq.EVENT_DISCONNECTED)
        try:
            while True:
                reply = self._receive(self.timeout)
                if reply is not None:
                    return reply
                if monitor.poll(0):
                    raise self._held_send_lost("went away")
                self._send(_control_frames(engine_pb2.Control.PING))
                self._pending_pongs += 1
                reply = self._next(self.timeout)
                if reply is None:
                    raise self._held_send_lost("stopped answering")
                if reply.alive:
                    self._pending_pongs -= 1
                else:
                    return reply  # released before the pong came; that pong is skipped later
        finally:
            if not sock.closed:
                sock.disable_monitor()
            monitor.close(linger=0)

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
        earlier one whose refusal was not raised yet (then this envelope is not sent), and
        ConnectionError when no engine answers.
        """
        data = message.SerializeToString()
        self._last = (message, data)
        if len(self._in_flight) >= self._read_at:
            self._take_arrived()
        if self._refusals:
            self._raise_refusals()
        if self._answered and not _waits(message, debug):
            self._pipeline(message, data)
            return None
        self._drain()
        self._raise_refusals()
        self._send([data])
        reply = self._receive(self.timeout)
        if reply is None:
            raise self._no_engine()
        self._answered = True
        if reply.held:
            reply = self._wait_for_release()
        if reply.error:
            raise EngineError(_refusal(_sent(message, len(data)), reply.error))
        return reply.kobj if reply.HasField("kobj") else None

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
            reply = self._control(engine_pb2.Control.PING, timeout)
        except ConnectionError:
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
        self._send([CONTROL_FRAME, request.SerializeToString()])
        reply = self._receive(self.timeout)
        if reply is None:
            raise self._no_engine()
        if reply.error:
            raise EngineError(f"The engine at {self.endpoint} refused the lifetime request: {reply.error}")
