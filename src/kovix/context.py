"""Engine context: owns the connection to the engine and makes scene objects bound to it."""

from __future__ import annotations

import logging
import os
import select
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from typing import IO, TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    from kovix.load import Load
    from kovix.render.image import Image
    from kovix.render.kobj import Kobj
    from kovix.render.model import Model
    from kovix.render.panel import Panel
    from kovix.render.text import Text

log = logging.getLogger(__name__)

_Obj = TypeVar("_Obj", bound="Kobj")

ENGINE_BIN_SETTING = "KOVIX_ENGINE_BIN"
MAX_IDLE_EXIT = 1e9  # the longest idle limit kovix-engine takes
ENGINE_BUSY_EXIT = 3  # kovix-engine's exit code when another engine holds the endpoint
IDLE_EXIT = 10.0  # seconds a started engine stays up once its last client has gone
START_TIMEOUT = 15.0
BUSY_TIMEOUT = 60.0


def _wait_ready(fd: int, timeout: float) -> bool | None:
    """True when the engine reported that it serves, False when it ended first, None on timeout."""
    deadline = time.monotonic() + timeout
    received = b""
    while (left := deadline - time.monotonic()) > 0:
        if not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 64)
        if not chunk:
            return False
        received += chunk
        if b"ready" in received:
            return True
    return None


def _reason(errors: IO[bytes]) -> str:
    errors.seek(0)
    text = errors.read().decode(errors="replace").strip()
    return text.removeprefix("kovix-engine: ") or "it printed no reason"


def find_engine_binary() -> str | None:
    """Path of the bundled ``kovix-engine``: the setting, the package's scripts dir, then PATH."""
    configured = os.environ.get(ENGINE_BIN_SETTING)
    if configured:
        return configured
    candidates = [
        os.path.join(sysconfig.get_path("scripts"), "kovix-engine"),
        os.path.join(os.path.dirname(sys.executable), "kovix-engine"),
    ]
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return shutil.which("kovix-engine")


class Context:
    """Connection to one engine plus the factories of scene objects bound to it.

    ``Context().launch()`` connects, starting the bundled ``kovix-engine`` when none answers. The
    factories ``panel``, ``text``, ``image``, ``model`` and ``load`` make objects bound to the connection
    and keep them in ``objects`` (by unique name). Every other scene object is constructed with the
    connection as first argument, e.g. ``Chart(ctx.socket, "loss")``, ``Dial(ctx.socket)``,
    ``PiePlot(ctx.socket)``, ``Table(ctx.socket, "scores.csv")``, ``ArrayView(ctx.socket, array)``,
    ``DotCloud(ctx.socket, "cloud.ply")``, ``SolidChart(ctx.socket, points)``.

    Args:
        endpoint: ZeroMQ address of the engine; None: ``KOVIX_ENGINE``, else a per-user ipc socket.
        keep_engine: the engine stays up until ``kovix-engine stop`` instead of its idle exit.
        idle_exit: seconds the engine stays up (at least) once its last client has gone.

    Raises:
        ValueError: ``idle_exit`` is not a number of seconds from 0 to ``MAX_IDLE_EXIT``.
    """

    def __init__(
        self, endpoint: str | None = None, keep_engine: bool = False, idle_exit: float = IDLE_EXIT
    ) -> None:
        from kovix.socket import Socket

        if not (isinstance(idle_exit, (int, float)) and 0 <= idle_exit <= MAX_IDLE_EXIT):
            raise ValueError(
                f"idle_exit must be a number of seconds from 0 to {MAX_IDLE_EXIT:g} (about 31 years), "
                f"got {idle_exit!r}"
            )
        self.socket = Socket(endpoint)
        self.objects: dict[str, Any] = {}
        self.keep_engine = keep_engine
        self.idle_exit = float(idle_exit)
        self._engine: subprocess.Popen | None = None

    @property
    def endpoint(self) -> str:
        """The ZeroMQ address of the engine (``KOVIX_ENGINE``, else a per-user ipc socket)."""
        return self.socket.endpoint

    # -- engine process -------------------------------------------------
    def launch(self) -> Context:
        """Connect to the configured engine, starting the bundled one when none answers.

        The engine serves every script on the endpoint and outlives this context: it stops once no
        client has been connected for ``idle_exit`` seconds, or, with ``keep_engine``, when
        `kovix-engine stop` is run. An engine that runs already is asked for that lifetime too; it
        keeps the longest any script asked for (an engine started by hand without an idle limit
        keeps running).
        """
        if not self.socket.ping():
            self._start_engine()
        self._ask_lifetime()
        return self

    def _ask_lifetime(self) -> None:
        from kovix.socket import EngineError

        try:
            self.socket.request_lifetime(self.keep_engine, self.idle_exit)
        except EngineError as refusal:  # an engine older than this client
            wish = "to keep running" if self.keep_engine else f"an idle limit of {self.idle_exit:g} s"
            log.warning("%s; the engine keeps its own lifetime, not %s", refusal, wish)

    def _start_engine(self) -> None:
        binary = find_engine_binary()
        if binary is None:
            raise ConnectionError(
                f"No engine answers at {self.endpoint} and the bundled kovix-engine was not found; "
                f"install kovix with its engine or set {ENGINE_BIN_SETTING}"
            )
        command = [binary, "--endpoint", self.endpoint]
        if not self.keep_engine:
            command += ["--idle-exit", f"{self.idle_exit:g}"]
        log.info("starting %s", " ".join(command))
        ready_read, ready_write = os.pipe()
        try:
            with tempfile.TemporaryFile() as errors:
                try:
                    # Its own session, so that a signal to this script's terminal group leaves it running.
                    engine = subprocess.Popen(
                        [*command, "--ready-fd", str(ready_write)],
                        stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL,
                        stderr=errors,
                        pass_fds=(ready_write,),
                        start_new_session=True,
                    )
                finally:
                    os.close(ready_write)
                ready = _wait_ready(ready_read, START_TIMEOUT)
                if ready is None:
                    self._engine = engine
                    self._stop_engine()
                    raise ConnectionError(
                        f"kovix-engine did not start serving {self.endpoint} within {START_TIMEOUT:g} s: "
                        f"{_reason(errors)}"
                    )
                if not ready:
                    code = engine.wait(timeout=START_TIMEOUT)
                    if code == ENGINE_BUSY_EXIT:
                        self._wait_for_other_engine()
                        return
                    raise ConnectionError(f"kovix-engine exited with code {code} on start: {_reason(errors)}")
        finally:
            os.close(ready_read)
        self._engine = engine
        if not self.socket.ping(START_TIMEOUT):
            raise ConnectionError(f"kovix-engine serves {self.endpoint} but does not answer")

    def _wait_for_other_engine(self) -> None:
        # Another engine holds the endpoint: one still starting, or one busy with a long request.
        log.info("another engine holds %s; waiting for it", self.endpoint)
        deadline = time.monotonic() + BUSY_TIMEOUT
        while not self.socket.ping():
            if time.monotonic() > deadline:
                raise ConnectionError(
                    f"An engine holds {self.endpoint} but did not answer within {BUSY_TIMEOUT:g} s"
                )

    def _stop_engine(self) -> None:
        engine, self._engine = self._engine, None
        if engine is None or engine.poll() is not None:
            return
        engine.terminate()
        try:
            engine.wait(timeout=5)
        except subprocess.TimeoutExpired:
            engine.kill()
            engine.wait()

    def close(self) -> None:
        """Close the connection; an engine this context started goes on serving other scripts."""
        self.socket.close()

    def __enter__(self) -> Context:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- factories ------------------------------------------------------
    def _register(self, obj: _Obj) -> _Obj:
        self.objects[obj.get_name()] = obj
        return obj

    def panel(
        self,
        name: str = "",
        width: float = 1.0,
        height: float = 1.0,
        screen_x: float = 0.0,
        screen_y: float = 0.0,
        navigation: str | None = None,
        has_border: bool = True,
    ) -> Panel:
        """Make a panel (registered in ``objects``); nothing is sent until its ``update()``.

        Args:
            name: the panel's title.
            width, height: size as fractions of the parent panel (of the screen without one).
            screen_x, screen_y: bottom-left corner as fractions of the parent's width and height.
            navigation: "static", "2d" or "3d" mouse navigation, or None.
            has_border: give the panel a 1-pixel border.

        Raises:
            TypeError: a size or place is not a number, or ``navigation`` is not a str.
        """
        from kovix.render.panel import Panel

        panel = Panel(
            self.socket, name, width, height, screen_x, screen_y, navigation, 0, has_border=has_border
        )
        # Keyed by the unique name: a panel's own name (its title) need not be unique.
        self.objects[panel.proto.name] = panel
        return panel

    def text(self, text: Any = None) -> Text:
        """Make a ``Text`` showing ``text`` (a str or a number); nothing is sent until its ``update()``."""
        from kovix.render.text import Text

        return self._register(Text(self.socket, text))

    def image(self, data: Any = None) -> Image:
        """Make an ``Image``, with pixels ``data`` when given (an H x W or H x W x C array or tensor).

        Nothing is sent until its ``update()``.
        """
        from kovix.render.image import Image

        return self._register(Image(self.socket, data))

    def model(self) -> Model:
        """Make a ``Model`` (load one with its ``torch``, ``keras`` or ``onnx``); nothing is sent yet."""
        from kovix.render.model import Model

        return self._register(Model(self.socket))

    def load(
        self,
        filepath: str,
        panel: Any = None,
        parse_api_tags: bool = False,
        resolve_absolute_path: bool = False,
    ) -> Load:
        """Show an engine file (scene or form) in ``panel``; the result holds the objects it brought."""
        from kovix.load import Load

        command = Load(self.socket, filepath, panel, send_absolute_path=resolve_absolute_path)
        if parse_api_tags:
            command.add_tag("api")
        replies: list[Any] = []
        # keep the engine's answer for this one send
        command._receive = replies.append  # type: ignore[method-assign, assignment]
        command.update()
        del command._receive
        loaded_object = _loaded_object_class()
        for envelope in loaded_envelopes(replies):
            obj = loaded_object(self.socket, envelope)
            command.objects()[obj.get_name()] = obj
        return command

    def wipe_scene(self) -> None:
        """Clear the engine's whole scene at once (every object of every script on the engine)."""
        from kovix.render.wipescene import WipeScene

        WipeScene(self.socket)


def loaded_envelopes(replies: list[Any]) -> list[Any]:
    """Envelopes of the objects that a load brought, from the engine's answer to it."""
    from kovix.proto import kobj_pb2

    envelopes = []
    for reply in replies:
        for raw in reply.debug.debug_array:
            envelope = kobj_pb2.Kobj()
            envelope.ParseFromString(raw)
            envelopes.append(envelope)
    return envelopes


def _loaded_object_class():
    from kovix.render.kobj import Kobj

    class LoadedObject(Kobj):
        """An object that a loaded engine file brought into the script, addressed by its id."""

        def __init__(self, nsocket: Any, envelope: Any) -> None:
            super().__init__(nsocket, envelope.type)
            self.proto.id = envelope.id
            self.set_name(None, envelope.name)

        def _clear_data(self) -> None:
            self.proto.ClearField("data")

    return LoadedObject
