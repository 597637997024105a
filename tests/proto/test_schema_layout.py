"""Layout payload schemas are the contract with the engine: hold them to their tables."""

import pytest

from kovix.proto import dial_pb2, form_pb2, panel_pb2, pie_pb2, table_pb2, text_pb2

REP = "repeated"
ONE = "single"
FLOAT_W = "google.protobuf.FloatValue"
STR_W = "google.protobuf.StringValue"
BOOL_W = "google.protobuf.BoolValue"
INT_W = "google.protobuf.Int32Value"


SCHEMA = [
    (
        panel_pb2.Panel,
        [
            ("name", 1, "string", ONE),
            ("width", 2, FLOAT_W, ONE),
            ("height", 3, FLOAT_W, ONE),
            ("screen_x", 4, FLOAT_W, ONE),
            ("screen_y", 5, FLOAT_W, ONE),
            ("navigation", 6, STR_W, ONE),
            ("depth_priority", 7, FLOAT_W, ONE),
            ("dynamic", 8, BOOL_W, ONE),
            ("border_thickness", 9, FLOAT_W, ONE),
            ("border_color", 10, "kovix.Vec3", ONE),
            ("border_alpha", 11, FLOAT_W, ONE),
            ("light_intensity", 12, FLOAT_W, ONE),
            ("camera", 13, "kovix.Camera", ONE),
            ("movable", 14, BOOL_W, ONE),
            ("resizable", 15, BOOL_W, ONE),
            ("maximizable", 16, BOOL_W, ONE),
            ("bg_color", 17, "kovix.Vec3", ONE),
            ("bg_image", 18, STR_W, ONE),
            ("bg_gradient", 19, "kovix.Gradient", ONE),
            ("bg_removed", 20, BOOL_W, ONE),
            ("bg_alpha", 21, FLOAT_W, ONE),
        ],
    ),
    (
        panel_pb2.Camera,
        [("position", 1, "kovix.Vec3", ONE), ("aim", 2, "kovix.Vec3", ONE), ("zoom", 3, FLOAT_W, ONE)],
    ),
    (
        panel_pb2.Gradient,
        [
            ("top_left", 1, "kovix.Vec3", ONE),
            ("top_right", 2, "kovix.Vec3", ONE),
            ("bottom_left", 3, "kovix.Vec3", ONE),
            ("bottom_right", 4, "kovix.Vec3", ONE),
        ],
    ),
    (
        text_pb2.Text,
        [
            ("str_text", 1, "string", ONE),
            ("num_text", 2, "float", ONE),
            ("color", 3, "kovix.Vec3", ONE),
            ("highlight", 4, "kovix.Vec4", ONE),
            ("gradient", 5, "kovix.Vec4", REP),
            ("font", 6, STR_W, ONE),
            ("font_size", 7, FLOAT_W, ONE),
            ("prefix", 8, STR_W, ONE),
            ("postfix", 9, STR_W, ONE),
            ("precision", 10, INT_W, ONE),
            ("chars_per_line", 11, INT_W, ONE),
            ("fixed", 12, STR_W, ONE),
            ("billboard", 13, STR_W, ONE),
            ("align", 14, STR_W, ONE),
            ("valign", 15, STR_W, ONE),
        ],
    ),
    (
        form_pb2.Form,
        [
            ("type", 1, "string", ONE),
            ("values", 2, "double", REP),
            ("words", 3, "string", REP),
            ("subforms", 4, "kovix.Form", REP),
            ("parent_name", 5, "string", ONE),
            ("has_subform_data", 6, "bool", ONE),
        ],
    ),
    (
        table_pb2.Table,
        [
            ("header", 1, INT_W, ONE),
            ("custom_header", 2, "string", REP),
            ("custom_column_int", 3, "int32", REP),
            ("custom_column_str", 4, "string", REP),
            ("custom_row", 5, "int32", REP),
        ],
    ),
    (dial_pb2.Dial, [("max_value", 1, "float", ONE), ("current_value", 2, "float", ONE)]),
    (pie_pb2.Pie, [("pielabels", 1, "kovix.Pie.PielabelsEntry", REP)]),
]


@pytest.mark.parametrize("message, fields", SCHEMA, ids=lambda v: getattr(v, "__name__", ""))
def test_fields(schema, message, fields):
    assert schema.table(message) == {name: (number, kind, label) for name, number, kind, label in fields}
    assert message.DESCRIPTOR.file.package == "kovix"


@pytest.mark.parametrize(
    "message, oneof, members",
    [
        (panel_pb2.Panel, "background", ["bg_color", "bg_image", "bg_gradient", "bg_removed"]),
        (text_pb2.Text, "text_types", ["str_text", "num_text"]),
    ],
)
def test_choices(message, oneof, members):
    real = [o for o in message.DESCRIPTOR.oneofs if not o.name.startswith("_")]
    assert [o.name for o in real] == [oneof]
    assert [f.name for f in real[0].fields] == members


def test_pie_labels_are_a_string_to_float_map(schema):
    entry = pie_pb2.Pie.DESCRIPTOR.fields_by_name["pielabels"].message_type
    assert entry.GetOptions().map_entry
    assert [(f.name, f.number, schema.kind(f)) for f in entry.fields] == [
        ("key", 1, "string"),
        ("value", 2, "float"),
    ]


def test_dial_zero_reaches_the_wire():
    # Both dial values carry presence, with the plain float encoding (field 1: 0x0d, field 2: 0x15).
    assert dial_pb2.Dial(max_value=0, current_value=0).SerializeToString() == b"\x0d\0\0\0\0\x15\0\0\0\0"
    assert dial_pb2.Dial().SerializeToString() == b""
    assert dial_pb2.Dial.DESCRIPTOR.fields_by_name["current_value"].has_presence
