"""Connection to the engine (``kovix-engine``) over ZeroMQ: one envelope out, one answer back."""

from __future__ import annotations

import os
import stat
from typing import Any

import zmq
from google.protobuf.message import DecodeError

from kovix.proto import engine_pb2, kobj_pb2

ENDPOINT_SETTING = "KOVIX_ENGINE"
KEYS_SETTING = "KOVIX_ENGINE_KEYS"
CONTROL_FRAME = b"kovix.Control"
DEFAULT_TIMEOUT = 5.0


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
    return keys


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
    """The engine refused a message; the text is the engine's."""


class Socket:
    """The link to one engine: sends envelopes in order and returns the engine's answers."""

    def __init__(self, endpoint: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> None:
        self.endpoint = endpoint or default_endpoint()
        self.timeout = timeout
        self._context: zmq.Context[Any] = zmq.Context.instance()
        self._sock: zmq.Socket | None = None
        self._pending_pongs = 0  # answers to liveness pings not yet read

    # -- transport ------------------------------------------------------
    def _socket(self) -> zmq.Socket:
        if self._sock is None:
            directory = _ipc_dir(self.endpoint)
            if directory is not None and directory == os.path.realpath(runtime_dir()):
                _check_private_dir(runtime_dir())
            keys = read_keys() if self.endpoint.startswith("tcp://") else None
            sock = self._context.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
            if keys is not None:
                sock.curve_serverkey = keys["server-public"]
                sock.curve_publickey = keys["client-public"]
                sock.curve_secretkey = keys["client-secret"]
            sock.connect(self.endpoint)
            self._sock = sock
            self._pending_pongs = 0
        return self._sock

    def _reset(self) -> None:
        # A fresh socket on the next call, so a late answer is never taken for the next one's.
        if self._sock is not None:
            self._sock.close(linger=0)
            self._sock = None

    def _no_engine(self) -> ConnectionError:
        self._reset()
        keys = (
            f" For tcp, the engine must use the keys in {key_file()}."
            if self.endpoint.startswith("tcp://")
            else ""
        )
        return ConnectionError(
            f"No engine answered at {self.endpoint} within {self.timeout:g} s. Start one with "
            f"`kovix-engine --endpoint {self.endpoint}` (or `kovix-engine` for the default endpoint), "
            f"or call kovix.Context().launch().{keys}"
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
        """Send one envelope and return the engine's reply envelope, or None.

        The envelope is encoded at once. A debug send (opcode STOP) returns only when the engine
        releases the script. Raises EngineError when the engine refuses the envelope and
        ConnectionError when no engine answers.
        """
        self._send([message.SerializeToString()])
        reply = self._receive(self.timeout)
        if reply is None:
            raise self._no_engine()
        if reply.held:
            reply = self._wait_for_release()
        if reply.error:
            raise EngineError(reply.error)
        return reply.kobj if reply.HasField("kobj") else None

    def ping(self, timeout: float = 1.0) -> bool:
        """True when an engine answers at the endpoint within ``timeout`` seconds."""
        self._socket()  # a refused directory or missing keys is an error, not an absent engine
        try:
            reply = self._control(engine_pb2.Control.PING, timeout)
        except ConnectionError:
            return False
        if reply is None or not reply.alive:
            self._reset()
            return False
        return True

    def close(self) -> None:
        """Close the link; the engine keeps running."""
        self._reset()
