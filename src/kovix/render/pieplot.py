"""PiePlot: a pie chart with one sector per label."""

from __future__ import annotations

import copy as _copy
from collections.abc import Mapping
from typing import Any

from kovix.proto.pie_pb2 import Pie
from kovix.render.kobj import Kobj, chained


class PiePlot(Kobj):
    """A pie chart: one sector per label, sized by its value (set with ``pielabels``).

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
    """

    def __init__(self, nsocket: Any) -> None:
        super().__init__(nsocket, PiePlot.get_type())

    def _clear_data(self) -> None:
        payload = self.proto.pie
        payload.SetInParent()
        payload.ClearField("pielabels")

    @chained
    def pielabels(self, pielabels: Mapping[str, float] | None = None) -> None:
        """Merge sectors ``{label: value}`` into the pie; a value sets its sector's share of the circle.

        Labels given again get the new value; the merged sectors travel with the next send.

        Raises:
            TypeError: ``pielabels`` is not a mapping, a label is not a str or a value is not a real number.
                Entries are merged one by one: those before the refused one stay.
        """
        if not isinstance(pielabels, Mapping):
            raise TypeError(
                "pielabels: expected a mapping from label (str) to value (number), "
                f"got {type(pielabels).__name__}"
            )
        for label in pielabels:
            value = pielabels[label]
            if not isinstance(label, str):
                raise TypeError(f"pielabels: labels must be str, got {label!r} ({type(label).__name__})")
            try:
                Pie().pielabels[label] = value  # a bad entry is refused before the payload is touched
            except TypeError as exc:
                raise TypeError(
                    f"pielabels: the value of {label!r} must be a real number, got {value!r}"
                ) from exc
            self.proto.pie.pielabels[label] = value

    def clone(self) -> PiePlot:
        """A second handle on the same envelope (same identity, name and pending payload)."""
        return _copy.copy(self)
