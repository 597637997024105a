"""Connection to the engine (``kovix-engine``) over ZeroMQ: one envelope out, one answer back."""

from __future__ import annotations

import os
import stat
from typing import Any

import zmq

from kovix.proto import engine_pb2, kobj_pb2

ENDPOINT_SETTING = "KOVIX_ENGINE"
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
        self._context = zmq.Context.instance()
        self._sock: zmq.Socket | None = None
        self._pending_pongs = 0

    # -- transport ------------------------------------------------------
    def _socket(self) -> zmq.Socket:
        if self._sock is None:
            if self.endpoint == f"ipc://{runtime_dir()}/engine.sock":
                _check_private_dir(runtime_dir())
            sock = self._context.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 0)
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
        return ConnectionError(
            f"No engine answered at {self.endpoint} within {self.timeout:g} s. Start one with "
            f"`kovix-engine --endpoint {self.endpoint}` (or `kovix-engine` for the default endpoint), "
            "or call kovix.Context().launch()."
        )

    def _send(self, frames: list[bytes], timeout: float | None = None) -> None:
        sock = self._socket()
        wait = self.timeout if timeout is None else timeout
        if not sock.poll(int(wait * 1000), zmq.POLLOUT):
            raise self._no_engine()
        sock.send_multipart(frames, copy=len(frames[-1]) < 65536)

    def _receive(self, timeout: float) -> engine_pb2.Reply | None:
        """The next answer, or None when none came within ``timeout`` seconds. Skips stray pongs."""
        sock = self._socket()
        while sock.poll(int(timeout * 1000), zmq.POLLIN):
            reply = engine_pb2.Reply()
            reply.ParseFromString(sock.recv(copy=False).bytes)
            if reply.alive and self._pending_pongs:
                self._pending_pongs -= 1
                continue
            return reply
        return None

    def _control(self, command: int, timeout: float) -> engine_pb2.Reply | None:
        self._send(_control_frames(command), timeout)
        return self._receive(timeout)

    def _wait_for_release(self) -> engine_pb2.Reply:
        # The answer to a held send comes when someone releases the engine; meanwhile make sure the
        # engine is still there, so that a vanished engine ends the wait instead of hanging it.
        while True:
            reply = self._receive(self.timeout)
            if reply is not None:
                return reply
            self._pending_pongs += 1
            self._send(_control_frames(engine_pb2.Control.PING))
            reply = self._receive(self.timeout)
            if reply is None:
                raise self._no_engine()
            if reply.alive:
                continue
            return reply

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
