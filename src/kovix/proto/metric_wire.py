"""Message classes of the chart schema, under the name the chart code uses."""

from kovix.proto.metric_wire_pb2 import DESCRIPTOR, Bounds, Chart, Color, Metric, Metric_Proto

__all__ = ["DESCRIPTOR", "Bounds", "Chart", "Color", "Metric", "Metric_Proto"]
