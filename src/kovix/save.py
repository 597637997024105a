"""Command: ask the engine to write its scene to a file."""

from __future__ import annotations

import os

from kovix.render.kobj import Kobj


class Save(Kobj):
    def __init__(self, nsocket, filepath) -> None:
        super().__init__(nsocket, Save.get_type())
        self.proto.filepath.append(os.path.abspath(filepath))
        self.update()

    def _clear_data(self) -> None:
        pass
