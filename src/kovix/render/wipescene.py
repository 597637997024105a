"""Command: ask the engine to clear its whole scene."""

from __future__ import annotations

import kovix.socket  # noqa: F401
from kovix.render.kobj import Kobj


class WipeScene(Kobj):
    def __init__(self, nsocket) -> None:
        super().__init__(nsocket, WipeScene.get_type())
        self.proto.wipescene.clear = True
        self.update()

    def _clear_data(self) -> None:
        self.proto.wipescene.clear = False

    def update(self) -> WipeScene:  # type: ignore[override]
        return Kobj.update(self, False)
