"""Scene object: a chart of one or more data series."""

from __future__ import annotations

import copy as _copy
from collections.abc import Iterable, Sequence
from typing import Any

from kovix.proto import kobj_pb2, metric_wire
from kovix.proto.kobj_pb2 import DEFAULT
from kovix.render.kobj import Kobj, WireEnvelope, chained, field_span, varint
from kovix.render.metric import Metric, Series

_AXES = (("points_X", "points_x"), ("points_Y", "points_y"), ("points_Z", "points_z"))
_PAYLOAD_NUMBER = kobj_pb2.Kobj.DESCRIPTOR.fields_by_name["chart"].number
_PAYLOAD_TAG = varint(_PAYLOAD_NUMBER << 3 | 2)
_METRICS_TAG = varint(metric_wire.Chart.DESCRIPTOR.fields_by_name["metrics"].number << 3 | 2)
_AXIS_TAGS = {
    wire: metric_wire.Metric_Proto.DESCRIPTOR.fields_by_name[wire].number << 3 | 2 for _attr, wire in _AXES
}


def _encoded_series(series: Series, wire: str) -> bytearray:
    """float32 bytes of every value of ``series``; only values appended since the last call are encoded."""
    done = series._encoded_len
    if done < len(series):
        tail = metric_wire.Metric_Proto()
        getattr(tail, wire).extend(series[done:])  # converts and refuses values as packing always did
        field = tail.SerializeToString()
        start = 1
        while field[start] & 0x80:
            start += 1
        del series._encoded[4 * done :]
        series._encoded += memoryview(field)[start + 1 :]
        series._encoded_len = len(series)
    return series._encoded


class Chart(Kobj):
    """A chart of one or more data series (``Metric``), drawn by the engine.

    Feed the series (``metric.append_values(x=[step], y=[loss])``) and call ``update()``: an unchanged chart
    sends nothing; when a series or setting changed, the whole set of series is packed and sent again.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        title: the chart's title.
        data_domain: (min, max) of the X axis.
        data_range: (min, max) of the Y axis.
        visual_type: "Line", "Bar", "Pie", "Surface" or "Dial".
        metrics: series to show at first.
    """

    def __init__(
        self,
        nsocket: Any,
        title: str = "",
        data_domain: Sequence[float] = (0.0, 1.0),
        data_range: Sequence[float] = (0.0, 1.0),
        visual_type: str = "Line",
        metrics: Iterable[Metric] = (),
    ) -> None:
        super().__init__(nsocket, Chart.get_type())
        self.metrics: dict[int, Metric] = {}
        self._outgoing: WireEnvelope | None = None  # the envelope of a send in progress
        self._needs_update = True
        self.set_title(title)
        self.include_metrics(metrics)
        self.set_type(visual_type)
        self.set_domain(data_domain[0], data_domain[1])
        self.set_range(data_range[0], data_range[1])

    def _pending_base_change(self) -> bool:
        # A removal, transform or panel placement waiting to go out counts as a change.
        proto = self.proto
        return (
            proto.opcode != DEFAULT
            or len(proto.transformation) > 0
            or len(proto.filepath) > 0
            or proto.HasField("panel_id")
        )

    def update(self) -> Chart:  # type: ignore[override]
        """Send the chart when it or one of its series changed since the last send; else nothing."""
        changed = self._needs_update
        for metric in self.metrics.values():
            changed = changed or metric._needs_update
        if not (changed or self._pending_base_change()):
            return self

        packed = [self._pack(metric) for metric in self.metrics.values()]
        for metric in self.metrics.values():
            metric._needs_update = False
        self._outgoing = self._wire_form(packed)
        try:
            Kobj.update(self, False)
        finally:
            self._outgoing = None
        return self

    def _wire_form(self, packed: list[bytes]) -> WireEnvelope:
        """The envelope with the packed metrics, encoded exactly as the message holding them would be.

        The metrics (the last field of the payload, the payload the last field but ``to_panel``) are
        spliced into the encoded envelope, so that they are copied once and never held by ``proto``,
        whose memory would otherwise grow by them on every send.
        """
        envelope = self.proto.SerializeToString()
        span = field_span(envelope, _PAYLOAD_NUMBER)
        assert span is not None, "a chart's envelope always carries its payload"
        start, content, end = span
        metrics: list[bytes] = []
        for encoded in packed:
            metrics += [_METRICS_TAG, varint(len(encoded)), encoded]
        size = end - content + sum(len(part) for part in metrics)
        head = [envelope[:start], _PAYLOAD_TAG, varint(size), envelope[content:end]]
        return WireEnvelope(self.proto, b"".join([*head, *metrics, envelope[end:]]))

    def _yield_data(self) -> Any:
        # Handed over once: after the send nothing of the chart holds the envelope's wire form.
        outgoing, self._outgoing = self._outgoing, None
        return self.proto if outgoing is None else outgoing

    @staticmethod
    def _pack(metric: Metric) -> bytes:
        """The metric's wire message. Series held as :class:`Series` go in as bytes, in one piece."""
        message = metric_wire.Metric_Proto()
        series_bytes: list[bytes | bytearray] = []
        for attr, wire in _AXES:
            values = getattr(metric, attr)
            if type(values) is Series:
                encoded = _encoded_series(values, wire)
                if encoded:
                    series_bytes += [bytes((_AXIS_TAGS[wire],)), varint(len(encoded)), encoded]
            else:
                getattr(message, wire).extend(values)
        message.attributes.extend(metric.attributes)
        message.label = metric.label
        if metric.has_color is True:
            message.color.vector.x = metric.r
            message.color.vector.y = metric.g
            message.color.vector.z = metric.b
            message.color.random_color = False
        else:
            message.color.random_color = True
        packed = b"".join((*series_bytes, message.SerializeToString()))
        if series_bytes and any(getattr(message, wire) for _attr, wire in _AXES):
            # Series of both kinds: put the fields back in the order an encoder writes them.
            packed = metric_wire.Metric_Proto.FromString(packed).SerializeToString()
        return packed

    @chained
    def include_metrics(self, metrics: Iterable[Metric], append: Any = True) -> None:
        """Show the series ``metrics``, beside the shown ones (``append`` True) or in their place."""
        if append is not True:
            self.metrics.clear()
        for metric in metrics:
            self.metrics[id(metric)] = metric
        self._needs_update = True

    @chained
    def set_title(self, chart_title: str) -> None:
        """Set the chart's title."""
        self.title = chart_title
        self.proto.chart.title = chart_title
        self._needs_update = True

    @chained
    def set_type(self, type: str) -> None:
        """Set the kind of chart: "Line", "Bar", "Pie", "Surface" or "Dial" (not checked)."""
        self.type = type
        self.proto.chart.visual_type = type
        self._needs_update = True

    @chained
    def set_domain(self, min: float, max: float) -> None:
        """Set the X axis from ``min`` to ``max``."""
        self.domain = [min, max]
        self.proto.chart.domain.min = min
        self.proto.chart.domain.max = max
        self._needs_update = True

    @chained
    def set_range(self, min: float, max: float) -> None:
        """Set the Y axis from ``min`` to ``max``."""
        self.range = [min, max]
        self.proto.chart.range.min = min
        self.proto.chart.range.max = max
        self._needs_update = True

    @chained
    def set_attribute(self, attributes: Iterable[str] = (), clear_attributes: Any = False) -> None:
        """Add display tags to the chart, e.g. "wireframe" on a "Surface" chart.

        With ``clear_attributes`` True the tags set before are removed first.
        """
        if clear_attributes is True:
            del self.proto.chart.attributes[:]
        for attribute in attributes:
            self.proto.chart.attributes.append(attribute)
        self._needs_update = True

    def metric(
        self,
        x: Sequence[float] | None = None,
        y: Sequence[float] | None = None,
        z: Sequence[float] | None = None,
        label: str = "",
        attributes: Iterable[str] = (),
    ) -> Metric:
        """Make a new series, show it in this chart and return it (the series, not the chart).

        Raises:
            ValueError: a series given with a second axis (see ``Metric``).
        """
        metric = Metric(x=x, y=y, z=z, label=label, attributes=attributes)
        self.metrics[id(metric)] = metric
        metric.set_label(label)
        self._needs_update = True
        return metric

    @chained
    def set_window(self, window: int = 50, sparse: Any = False) -> None:
        """Show only the last ``window`` points: a sequential window, or a sparse one with ``sparse`` True."""
        if sparse is True:
            self.proto.chart.sparse_window.value = window
        elif sparse is False:
            self.proto.chart.sequential_window.value = window
        self._needs_update = True

    def _clear_data(self) -> None:
        del self.proto.chart.metrics[:]
        self._needs_update = False

    def clone(self) -> Chart:
        """A second handle on the same envelope and series table (same identity and name)."""
        return _copy.copy(self)
