"""Scene object: three-dimensional points, shown as points or as a surface."""

from __future__ import annotations

import copy as _copy
from collections.abc import Sequence
from typing import Any

from kovix.render.kobj import Kobj, chained
from kovix.render.metric import split_points


class SolidChart(Kobj):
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
        if points is None:
            return
        x, y, z = split_points(points)
        self._write(x, y, z, append)

    @chained
    def set_points(
        self, x: Sequence[float], y: Sequence[float], z: Sequence[float], append: bool = False
    ) -> None:
        self._write(x, y, z, append)

    def _write(self, x: Sequence[float], y: Sequence[float], z: Sequence[float], append: bool) -> None:
        payload = self.proto.solidchart
        for field, values in ((payload.points_X, x), (payload.points_Y, y), (payload.points_Z, z)):
            del field[:]
            field.extend(values)
        payload.append = append

    @chained
    def as_surface(self, surface: bool = False) -> None:
        self.proto.solidchart.as_surface = surface

    @chained
    def wireframe(self, enable_wireframe: bool = True) -> None:
        self.proto.solidchart.wireframe = enable_wireframe

    def clone(self) -> SolidChart:
        return _copy.copy(self)
