"""Command: ask the engine to load a scene or form file, and hold the objects it brought."""

from __future__ import annotations

import os
from typing import Any

from kovix.render.kobj import Kobj


class Load(Kobj):
    def __init__(self, nsocket, filepath, panel_location: Any = None, send_absolute_path: Any = True) -> None:
        super().__init__(nsocket, Load.get_type())
        if send_absolute_path:
            self.proto.filepath.append(os.path.abspath(filepath))
        else:
            self.proto.filepath.append(filepath)
        self._objects: dict[str, Any] = {}
        if panel_location is not None:
            self.send_to(panel_location)

    def _clear_data(self) -> None:
        del self.proto.load.load_tag[:]
        self.proto.load.SetInParent()

    def add_tag(self, tag) -> None:
        self.proto.load.load_tag.append(tag)

    def objects(self) -> dict[str, Any]:
        return self._objects

    def get_objects_sorted_by_name(self) -> list[Any]:
        return sorted(self._objects.values(), key=lambda obj: obj.get_name())
