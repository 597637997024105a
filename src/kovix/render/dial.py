"""Dial: a gauge whose needle points at a value on an arc that ends at a maximum."""

from __future__ import annotations

import copy as _copy
from typing import Any

from kovix.render._args import real
from kovix.render.kobj import Kobj, chained


class Dial(Kobj):
    """A dial (gauge) with a maximum and an indicator value.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
    """

    def __init__(self, nsocket: Any) -> None:
        super().__init__(nsocket, Dial.get_type())

    def _clear_data(self) -> None:
        payload = self.proto.dial
        payload.SetInParent()
        payload.ClearField("max_value")
        payload.ClearField("current_value")

    @chained
    def set_max(self, max_value: float | None = None) -> None:
        """Set the dial's maximum.

        Raises:
            TypeError: ``max_value`` is not a number.
        """
        self.proto.dial.max_value = real("max_value", max_value)

    @chained
    def set_indicator_value(self, current_value: float | None = None) -> None:
        """Point the indicator at ``current_value``.

        Raises:
            TypeError: ``current_value`` is not a number.
        """
        self.proto.dial.current_value = real("current_value", current_value)

    def clone(self) -> Dial:
        """A second handle on the same envelope (same identity, name and pending payload)."""
        return _copy.copy(self)
