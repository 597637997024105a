"""Command: ask the engine to load a scene or form file, and hold the objects it brought."""

from __future__ import annotations

import os
from typing import Any

from kovix.render.kobj import Kobj


class Load(Kobj):
    """Command: the engine loads a scene or form file (".kvx"), optionally into a panel.

    Made and sent by ``ctx.load(path, panel)``, which fills ``objects()`` with the objects the file brought,
    so that the script can move, update or delete them.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        filepath: the file, read by the engine.
        panel_location: the ``Panel`` to load into, or None.
        send_absolute_path: make ``filepath`` absolute before sending it.
    """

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
        """Add a load tag (e.g. "api") to the next send."""
        self.proto.load.load_tag.append(tag)

    def objects(self) -> dict[str, Any]:
        """The loaded objects, by unique name."""
        return self._objects

    def get_objects_sorted_by_name(self) -> list[Any]:
        """The loaded objects, sorted by unique name."""
        return sorted(self._objects.values(), key=lambda obj: obj.get_name())
