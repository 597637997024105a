"""PiePlot: a pie chart with one sector per label."""

from __future__ import annotations

import copy as _copy
from collections.abc import Mapping
from typing import Any

from kovix.proto.pie_pb2 import Pie
from kovix.render.kobj import Kobj, chained


class PiePlot(Kobj):
    def __init__(self, nsocket: Any) -> None:
        super().__init__(nsocket, PiePlot.get_type())

    def _clear_data(self) -> None:
        payload = self.proto.pie
        payload.SetInParent()
        payload.ClearField("pielabels")

    @chained
    def pielabels(self, pielabels: Mapping[str, float] | None = None) -> None:
        # Merged one label at a time: entries before a refused one stay.
        for label in pielabels:
            value = pielabels[label]
            Pie().pielabels[label] = value  # a bad entry is refused before the payload is touched
            self.proto.pie.pielabels[label] = value

    def clone(self) -> PiePlot:
        """A second handle on the same envelope (same identity, name and pending payload)."""
        return _copy.copy(self)
