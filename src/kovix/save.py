"""Command: ask the engine to write its scene to a file."""

from __future__ import annotations

import os

from kovix.render.kobj import Kobj


class Save(Kobj):
    """Command: the engine writes its whole scene to ``filepath`` (a ".kvx" file). Constructing it sends it.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        filepath: where the engine writes the scene; sent as an absolute path.
    """

    def __init__(self, nsocket, filepath) -> None:
        super().__init__(nsocket, Save.get_type())
        self.proto.filepath.append(os.path.abspath(filepath))
        self.update()

    def _clear_data(self) -> None:
        pass
