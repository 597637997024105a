"""Chart and data payloads are part of the engine contract: hold every field to its table."""

import pytest

from kovix.proto import arrayview_pb2, dotcloud_pb2, kobj_pb2, metric_wire, oldchart_pb2, solidchart_pb2

REPEATED = "repeated"
SINGLE = "single"

SCHEMA = [
    (
        metric_wire.Color,
        [
            ("vector", 1, "kovix.Vec3", SINGLE),
            ("random_color", 2, "bool", SINGLE),
        ],
    ),
    (
        metric_wire.Metric_Proto,
        [
            ("points_x", 1, "float", REPEATED),
            ("points_y", 2, "float", REPEATED),
            ("points_z", 3, "float", REPEATED),
            ("label", 4, "string", SINGLE),
            ("color", 5, "kovix.Color", SINGLE),
            ("attributes", 6, "string", REPEATED),
        ],
    ),
    (metric_wire.Metric, []),
    (metric_wire.Bounds, [("min", 1, "double", SINGLE), ("max", 2, "double", SINGLE)]),
    (
        metric_wire.Chart,
        [
            ("title", 1, "string", SINGLE),
            ("visual_type", 2, "string", SINGLE),
            ("domain", 3, "kovix.Bounds", SINGLE),
            ("range", 4, "kovix.Bounds", SINGLE),
            ("attributes", 5, "string", REPEATED),
            ("sparse_window", 6, "google.protobuf.Int32Value", SINGLE),
            ("sequential_window", 7, "google.protobuf.Int32Value", SINGLE),
            ("metrics", 8, "kovix.Metric_Proto", REPEATED),
        ],
    ),
    (
        oldchart_pb2.OldChart,
        [
            ("points", 1, "float", REPEATED),
            ("append", 2, "google.protobuf.BoolValue", SINGLE),
            ("color", 3, "kovix.Vec3", SINGLE),
            ("smooth", 4, "bool", SINGLE),
            ("bar_graph", 5, "bool", SINGLE),
            ("color_floor", 6, "bool", SINGLE),
            ("add_border", 7, "bool", SINGLE),
            ("filled", 8, "bool", SINGLE),
            ("heightmap", 9, "bool", SINGLE),
            ("domain", 10, "float", SINGLE),
            ("range", 11, "float", SINGLE),
            ("heightmap_width", 12, "int32", SINGLE),
            ("heightmap_length", 13, "int32", SINGLE),
            ("compress", 14, "bool", SINGLE),
            ("labels_with_indices", 15, "kovix.OldChart.LabelsWithIndicesEntry", REPEATED),
            ("wireframe", 16, "bool", SINGLE),
        ],
    ),
    (
        solidchart_pb2.SolidChart,
        [
            ("points_X", 1, "float", REPEATED),
            ("points_Y", 2, "float", REPEATED),
            ("points_Z", 3, "float", REPEATED),
            ("append", 4, "bool", SINGLE),
            ("as_surface", 5, "bool", SINGLE),
            ("wireframe", 6, "bool", SINGLE),
        ],
    ),
    (
        dotcloud_pb2.DotCloud,
        [
            ("elevation_texture", 1, "google.protobuf.StringValue", SINGLE),
            ("particle_texture", 2, "google.protobuf.StringValue", SINGLE),
            ("point_is_circle", 3, "google.protobuf.FloatValue", SINGLE),
            ("point_is_deep", 4, "google.protobuf.FloatValue", SINGLE),
            ("point_size", 5, "google.protobuf.FloatValue", SINGLE),
        ],
    ),
    (
        arrayview_pb2.ArrayView,
        [
            ("np_array", 1, "bytes", REPEATED),
            ("visualize", 2, "bool", SINGLE),
            ("read_as_1d", 3, "bool", SINGLE),
        ],
    ),
]


@pytest.mark.parametrize("message, fields", SCHEMA, ids=lambda v: getattr(v, "__name__", ""))
def test_fields(schema, message, fields):
    assert schema.table(message) == {name: (number, kind, label) for name, number, kind, label in fields}
    assert message.DESCRIPTOR.file.package == "kovix"


def test_labels_map_entry(schema):
    entry = oldchart_pb2.OldChart.DESCRIPTOR.fields_by_name["labels_with_indices"].message_type
    assert entry.GetOptions().map_entry
    fields = [(f.name, f.number, schema.kind(f)) for f in entry.fields]
    assert fields == [("key", 1, "string"), ("value", 2, "int32")]


@pytest.mark.parametrize(
    "member, number, message",
    [
        ("chart", 13, metric_wire.Chart),
        ("solidchart", 14, solidchart_pb2.SolidChart),
        ("dotcloud", 20, dotcloud_pb2.DotCloud),
        ("oldchart", 24, oldchart_pb2.OldChart),
        ("arrayview", 9, arrayview_pb2.ArrayView),
    ],
)
def test_payloads_sit_in_the_envelope_choice(member, number, message):
    field = kobj_pb2.Kobj.DESCRIPTOR.fields_by_name[member]
    assert field.number == number
    assert field.containing_oneof.name == "data"
    assert field.message_type is message.DESCRIPTOR
