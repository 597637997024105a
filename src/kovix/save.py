"""Command: ask the engine to write its scene to a file."""

from __future__ import annotations

import os

from kovix.render.kobj import Kobj


def absolute_path(path: str | os.PathLike) -> str:
    """Absolute, lexically normalised form of ``path`` (symbolic links not resolved)."""
    return os.path.normpath(os.path.join(os.getcwd(), os.fspath(path)))


class Save(Kobj):
    def __init__(self, nsocket, filepath) -> None:
        super().__init__(nsocket, Save.get_type())
        self.proto.filepath.append(absolute_path(filepath))
        self.update()

    def _clear_data(self) -> None:
        pass
