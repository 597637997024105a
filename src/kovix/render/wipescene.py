"""Command: ask the engine to clear its whole scene."""

from __future__ import annotations

import kovix.socket  # noqa: F401
from kovix.render.kobj import Kobj


class WipeScene(Kobj):
    """Command: clear the engine's whole scene. Constructing it sends it; the script need not keep it.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
    """

    def __init__(self, nsocket) -> None:
        super().__init__(nsocket, WipeScene.get_type())
        self.proto.wipescene.clear = True
        self.update()

    def _clear_data(self) -> None:
        self.proto.wipescene.clear = False

    def update(self) -> WipeScene:  # type: ignore[override]
        """Send what is left (the clear flag is false after the first send)."""
        return Kobj.update(self, False)
