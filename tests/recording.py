"""A context whose scene objects send to a recording connection (the `recorder` fixture)."""

from __future__ import annotations

from kovix.context import Context


class RecordingContext(Context):
    """A context whose objects send to a recording connection."""

    def __init__(self, socket) -> None:
        self.socket = socket
        self.objects = {}
        self.keep_engine = True
        self._engine = None
