"""One data series of a chart: X, Y and Z values, a label, display tags and a colour."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np


class Series(list):
    """A list of a metric's values that remembers how much of it a chart has already encoded.

    It behaves as a plain list. Appending keeps the encoded prefix (a chart then encodes only the new
    tail); any other change drops it, so what a chart sends always matches the values held.
    """

    __slots__ = ("_encoded", "_encoded_len")

    def __init__(self, values: Iterable[Any] = ()) -> None:
        super().__init__(values)
        self._encoded = bytearray()  # float32 little-endian of the first _encoded_len values
        self._encoded_len = 0

    def _forget(self) -> None:
        self._encoded_len = 0

    def __setitem__(self, index: Any, value: Any) -> None:
        super().__setitem__(index, value)
        self._forget()

    def __delitem__(self, index: Any) -> None:
        super().__delitem__(index)
        self._forget()

    def __imul__(self, count: Any) -> Series:  # type: ignore[misc]
        result = super().__imul__(count)
        self._forget()
        return result

    def insert(self, index: Any, value: Any) -> None:
        super().insert(index, value)
        self._forget()

    def pop(self, index: Any = -1) -> Any:
        value = super().pop(index)
        self._forget()
        return value

    def remove(self, value: Any) -> None:
        super().remove(value)
        self._forget()

    def clear(self) -> None:
        super().clear()
        self._forget()

    def sort(self, *args: Any, **kwargs: Any) -> None:
        super().sort(*args, **kwargs)
        self._forget()

    def reverse(self) -> None:
        super().reverse()
        self._forget()


def _series_of_array(values: Any) -> Series:
    series = Series(values.tolist())
    if type(values).__module__ == "numpy" and values.ndim == 1:
        if values.dtype.kind == "f" and values.dtype.itemsize <= 8:
            # Half, single or double precision converts to float32 exactly as a chart's
            # element-wise encoding of the listed values would.
            series._encoded[:] = values.astype("<f4").tobytes()
            series._encoded_len = len(series)
    return series


def split_points(points: Any) -> tuple[list, list, list]:
    """Split an array of points (coordinates on the last axis) into X, Y and Z lists.

    The axes are reversed first, so the first index of the array runs fastest; the
    first coordinate becomes X, the third Y and the second Z. Tensors and nested lists are converted.
    """
    if hasattr(points, "detach"):  # a Torch tensor, on any device, with or without grad
        points = points.detach().cpu()
    coords = np.asarray(points).T
    x = Series(coords[0].flatten().tolist())
    y = Series(coords[2].flatten().tolist())
    z = Series(coords[1].flatten().tolist())
    return x, y, z


def _own_list(values: Any) -> Series:
    # A series always belongs to its metric, so appending never reaches the caller's object.
    if hasattr(values, "tolist") and hasattr(values, "ndim"):
        if values.ndim == 0:
            return Series([values.tolist()])
        return _series_of_array(values)
    return Series(values)


def _stored(values: Any) -> Any:
    # Storing never fails: a value that is no sequence stays as given and fails when a chart packs it.
    try:
        return _own_list(values)
    except TypeError:
        return values


def _check_flat(**series: Any) -> None:
    # Each series holds one number per point: refuse values with a second axis when they are given.
    for name, values in series.items():
        if values is None:
            continue
        ndim = getattr(values, "ndim", None)
        if ndim is None and isinstance(values, Sequence) and len(values) > 0:
            first = values[0]
            ndim = 2 if hasattr(first, "__len__") and not isinstance(first, str | bytes) else 1
        if ndim is not None and ndim > 1:
            shape = getattr(values, "shape", None)
            got = f"an array of shape {tuple(shape)}" if shape is not None else "a nested sequence"
            raise ValueError(
                f"{name}: a series takes one number per point (a flat sequence or 1-D array), got {got}; "
                "flatten it, or give an array of (x, y, z) points to set_3Dpoints"
            )


class Metric:
    """One data series of a ``Chart``: X, Y and Z values (the k-th values form the k-th point), a label,
    display tags and a colour.

    A metric never sends anything: the chart that holds it packs it on the chart's ``update()``. Every
    setter returns the metric.

    Args:
        x, y, z: flat sequences or 1-D arrays, one number per point.
        label: the series' name in the chart.
        attributes: display tags for line charts: "points", "linked", "smooth", "filled".

    Raises:
        ValueError: a series has a second axis (a 2-D array or a nested list).
    """

    def __init__(
        self,
        x: Sequence[float] | None = None,
        y: Sequence[float] | None = None,
        z: Sequence[float] | None = None,
        label: str = "",
        attributes: Iterable[str] = (),
    ) -> None:
        self.label = label
        self.attributes: list = list(attributes)
        self._needs_update = True
        self.init_values()
        self.set_values(x, y, z)
        self.set_color()

    def init_values(self) -> Metric:
        """Empty the three series."""
        self.points_X: list = Series()
        self.points_Y: list = Series()
        self.points_Z: list = Series()
        self._needs_update = True
        return self

    def set_values(
        self,
        x: Sequence[float] | None = None,
        y: Sequence[float] | None = None,
        z: Sequence[float] | None = None,
    ) -> Metric:
        """Replace the series given (None keeps a series).

        Raises:
            ValueError: a series has a second axis; nothing changes then.
        """
        _check_flat(x=x, y=y, z=z)
        if x is not None:
            self.points_X = _stored(x)
        if y is not None:
            self.points_Y = _stored(y)
        if z is not None:
            self.points_Z = _stored(z)
        self._needs_update = True
        return self

    def set_3Dpoints(self, points: Any) -> Metric:
        """Replace X, Y and Z from an array whose last axis holds (x, y, z); None changes nothing.

        The first coordinate becomes X, the third Y and the second Z: the second and third are exchanged.
        Tensors (any device) and nested lists are converted.

        Raises:
            IndexError: the last axis has fewer than three entries.
        """
        if points is not None:
            self.points_X, self.points_Y, self.points_Z = split_points(points)
        self._needs_update = True
        return self

    def append_values(
        self,
        x: Sequence[float] | None = None,
        y: Sequence[float] | None = None,
        z: Sequence[float] | None = None,
    ) -> Metric:
        """Append values to the series given, in place (None leaves a series alone).

        Raises:
            ValueError: values with a second axis; nothing changes then.
        """
        _check_flat(x=x, y=y, z=z)
        for attr, values in (("points_X", x), ("points_Y", y), ("points_Z", z)):
            if values is None:
                continue
            if hasattr(values, "tolist") and hasattr(values, "ndim"):
                values = values.tolist()
            series = getattr(self, attr)
            if not isinstance(series, list):
                series = _own_list(series)
                setattr(self, attr, series)
            series.extend(values)
        self._needs_update = True
        return self

    def set_label(self, label: str) -> Metric:
        """Set the series' name."""
        self.label = label
        self._needs_update = True
        return self

    def set_attribute(self, attributes: Iterable[str] = (), clear_attributes: Any = False) -> Metric:
        """Add display tags; ``clear_attributes`` True first removes those set before."""
        if clear_attributes is True:
            self.attributes = []
        for attribute in attributes:
            self.attributes.append(attribute)
        self._needs_update = True
        return self

    def set_color(self, r: float | None = None, g: float | None = None, b: float | None = None) -> Metric:
        """Colour the series (red, green, blue in [0, 1]); no argument: a colour the engine picks."""
        if r is None and g is None and b is None:
            self.has_color = False
        else:
            self.r = 0.0 if r is None else r
            self.g = 0.0 if g is None else g
            self.b = 0.0 if b is None else b
            self.has_color = True
        self._needs_update = True
        return self
