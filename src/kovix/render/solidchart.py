"""Scene object: three-dimensional points, shown as points or as a surface."""

from __future__ import annotations

import copy as _copy
from collections.abc import Sequence
from typing import Any

from kovix.render.kobj import Kobj, chained
from kovix.render.metric import split_points


class SolidChart(Kobj):
    """Three-dimensional points, shown as separate points or as a surface through them.

    Points go out once, with the next send; ``as_surface`` and ``wireframe`` stay and go out every time.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        points: an array of (x, y, z) points, as for ``set_3Dpoints``.
        x, y, z: coordinate lists, as for ``set_points`` (used when ``points`` is empty).
    """

    def __init__(
        self,
        nsocket: Any,
        points: Any = (),
        x: Sequence[float] = (),
        y: Sequence[float] = (),
        z: Sequence[float] = (),
    ) -> None:
        super().__init__(nsocket, SolidChart.get_type())
        if len(points) > 0:
            self.set_3Dpoints(points)
        elif len(x) > 0:
            self.set_points(x, y, z)

    def _clear_data(self) -> None:
        if not self.proto.HasField("solidchart"):
            return
        payload = self.proto.solidchart
        del payload.points_X[:]
        del payload.points_Y[:]
        del payload.points_Z[:]
        payload.append = False

    @chained
    def set_3Dpoints(self, points: Any = None, append: bool = False) -> None:
        """Send the points of an array whose last axis holds (x, y, z); None changes nothing.

        The first coordinate becomes X, the third Y and the second Z: the second and third coordinates are
        exchanged (``set_points`` keeps them). Tensors (any device) and nested lists are converted. The
        first index of the array runs fastest.

        Args:
            points: N x 3 array (or any shape ending in 3).
            append: add the points to those shown, instead of replacing them.

        Raises:
            IndexError: the last axis has fewer than three entries.
        """
        if points is None:
            return
        x, y, z = split_points(points)
        self._write(x, y, z, append)

    @chained
    def set_points(
        self, x: Sequence[float], y: Sequence[float], z: Sequence[float], append: bool = False
    ) -> None:
        """Send the points given as three coordinate sequences, axes kept in order (no exchange).

        Args:
            x, y, z: sequences of numbers; their lengths are not checked.
            append: add the points to those shown, instead of replacing them.
        """
        self._write(x, y, z, append)

    def _write(self, x: Sequence[float], y: Sequence[float], z: Sequence[float], append: bool) -> None:
        payload = self.proto.solidchart
        for field, values in ((payload.points_X, x), (payload.points_Y, y), (payload.points_Z, z)):
            del field[:]
            field.extend(values)
        payload.append = append

    @chained
    def as_surface(self, surface: bool = False) -> None:
        """Draw a surface through the points (``surface`` true) or separate points."""
        self.proto.solidchart.as_surface = surface

    @chained
    def wireframe(self, enable_wireframe: bool = True) -> None:
        """Draw the surface as a wireframe."""
        self.proto.solidchart.wireframe = enable_wireframe

    def clone(self) -> SolidChart:
        """A second handle on the same envelope (same identity, name and pending payload)."""
        return _copy.copy(self)
