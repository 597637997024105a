"""Command: ask the engine to close its window."""

from __future__ import annotations

import kovix.socket  # noqa: F401
from kovix.render.kobj import Kobj


class ShutView(Kobj):
    def __init__(self, nsocket) -> None:
        super().__init__(nsocket, ShutView.get_type())
        self.proto.shutview.close = True
        self.update()

    def _clear_data(self) -> None:
        self.proto.shutview.close = False

    def update(self) -> ShutView:  # type: ignore[override]
        return Kobj.update(self, False)
