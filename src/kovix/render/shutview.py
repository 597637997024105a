"""Command: ask the engine to close its window."""

from __future__ import annotations

import kovix.socket  # noqa: F401
from kovix.render.kobj import Kobj


class ShutView(Kobj):
    """Command: close the engine's window. Constructing it sends it; the script need not keep it.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
    """

    def __init__(self, nsocket) -> None:
        super().__init__(nsocket, ShutView.get_type())
        self.proto.shutview.close = True
        self.update()

    def _clear_data(self) -> None:
        self.proto.shutview.close = False

    def update(self) -> ShutView:  # type: ignore[override]
        """Send what is left (the close flag is false after the first send)."""
        return Kobj.update(self, False)
