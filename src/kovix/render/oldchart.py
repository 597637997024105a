"""Scene object: one vector of numbers as a line, bar or height-map chart."""

from __future__ import annotations

import copy as _copy
from collections.abc import Mapping, Sequence
from typing import Any

from kovix.render.kobj import Kobj, chained


class OldChart(Kobj):
    """One vector of numbers drawn as a line, bar or height-map chart.

    New points replace the shown ones or are appended to them (``points(values, append=True)``). The
    style settings (bars, fill, border, height map ...) stay in the envelope and go out with every send.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        points: the first vector to plot.
        data_domain, data_range: accepted for callers and not sent; use ``dimensions``.
    """

    def __init__(
        self,
        nsocket: Any,
        points: Sequence[float] | None = None,
        data_domain: float = 1.0,
        data_range: float = 1.0,
    ) -> None:
        super().__init__(nsocket, OldChart.get_type())
        # data_domain and data_range are accepted for callers; dimensions() sets them.
        self.points(points)

    def _clear_data(self) -> None:
        if not self.proto.HasField("oldchart"):
            return
        payload = self.proto.oldchart
        del payload.points[:]
        payload.ClearField("append")
        payload.ClearField("color")
        payload.smooth = False

    @chained
    def points(self, points: Sequence[float] | None = None, append: bool = False) -> None:
        """Plot ``points`` with the next send, added to the shown ones with ``append``, else replacing them.

        None changes nothing.
        """
        if points is None:
            return
        payload = self.proto.oldchart
        del payload.points[:]
        payload.points.extend(points)
        payload.append.value = append

    @chained
    def color(self, r: float = 0.0, g: float = 0.0, b: float = 0.0) -> None:
        """Colour the plotted data (red, green, blue in [0, 1]) on the next send."""
        color = self.proto.oldchart.color
        color.x = r
        color.y = g
        color.z = b

    @chained
    def compress(self, compress: bool = True) -> None:
        """Keep the rendered points within a fixed span along the X axis."""
        self.proto.oldchart.compress = compress

    @chained
    def set_labels_with_indices(self, labels_with_indices_dict: Mapping[str, int] | None = None) -> None:
        """Place labels next to the data at given indices (bar charts); labels set before stay.

        Args:
            labels_with_indices_dict: mapping from label (str) to the index of its data point (int).

        Raises:
            TypeError: the argument is not a mapping, or a key or value of the wrong kind.
        """
        if not isinstance(labels_with_indices_dict, Mapping):
            raise TypeError(
                "labels_with_indices_dict: expected a mapping from label (str) to index (int), "
                f"got {type(labels_with_indices_dict).__name__}"
            )
        labels = self.proto.oldchart.labels_with_indices
        for key in labels_with_indices_dict:
            labels[key] = labels_with_indices_dict[key]

    @chained
    def dimensions(self, data_domain: float, data_range: float) -> None:
        """Set the chart's domain and range (two plain numbers passed through)."""
        self.proto.oldchart.domain = data_domain
        self.proto.oldchart.range = data_range

    @chained
    def smooth(self, smooth: bool = True) -> None:
        """Draw a spline through the points (on the next send only)."""
        self.proto.oldchart.smooth = smooth

    @chained
    def as_bar_graph(self, enable_as_bar_graph: bool = True) -> None:
        """Draw bars instead of a line."""
        self.proto.oldchart.bar_graph = enable_as_bar_graph

    @chained
    def color_floor(self, enable_color_floor: bool = True) -> None:
        """Colour whole bars by their value."""
        self.proto.oldchart.color_floor = enable_color_floor

    @chained
    def add_border(self, enable_border: bool = True) -> None:
        """Draw a border around the chart."""
        self.proto.oldchart.add_border = enable_border

    @chained
    def filled(self, enable_filled: bool = True) -> None:
        """Fill under the line with a colour gradient."""
        self.proto.oldchart.filled = enable_filled

    @chained
    def heightmap(self, width: int, length: int, heightmap: bool = True) -> None:
        """Draw the vector as a height map over a plane ``width`` points wide and ``length`` points long.

        With either size 0 the engine chooses the size.
        """
        self.proto.oldchart.heightmap = heightmap
        if length and width:
            self.proto.oldchart.heightmap_width = width
            self.proto.oldchart.heightmap_length = length

    @chained
    def wireframe(self, wireframe: bool = True) -> None:
        """Draw the height map as a wireframe."""
        self.proto.oldchart.wireframe = wireframe

    def clone(self) -> OldChart:
        """A second handle on the same envelope (same identity, name and pending payload)."""
        return _copy.copy(self)
