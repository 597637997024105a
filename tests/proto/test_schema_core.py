"""The envelope and command schemas are the contract with the engine: hold them to their tables."""

import pytest

from kovix.proto import kobj_pb2, onnx_model_pb2, shutview_pb2, snapshot_pb2, wipescene_pb2

REPEATED = "repeated"


SCHEMA = [
    (
        kobj_pb2.Kobj,
        [
            ("id", 1, "uint64", "single"),
            ("type", 2, "string", "single"),
            ("opcode", 3, "kovix.Opcode", "single"),
            ("name", 4, "string", "single"),
            ("transformation", 5, "kovix.Kobj.TransformationEntry", REPEATED),
            ("debug", 6, "kovix.Debug", "single"),
            ("filepath", 7, "string", REPEATED),
            ("panel_id", 8, "google.protobuf.UInt64Value", "single"),
            ("arrayview", 9, "kovix.ArrayView", "single"),
            ("image", 10, "kovix.Image", "single"),
            ("onnx", 11, "kovix.Onnx", "single"),
            ("text", 12, "kovix.Text", "single"),
            ("chart", 13, "kovix.Chart", "single"),
            ("solidchart", 14, "kovix.SolidChart", "single"),
            ("pie", 15, "kovix.Pie", "single"),
            ("dial", 16, "kovix.Dial", "single"),
            ("load", 17, "kovix.Load", "single"),
            ("mesh", 18, "kovix.Mesh", "single"),
            ("form", 19, "kovix.Form", "single"),
            ("dotcloud", 20, "kovix.DotCloud", "single"),
            ("table", 21, "kovix.Table", "single"),
            ("panel", 22, "kovix.Panel", "single"),
            ("wipescene", 23, "kovix.WipeScene", "single"),
            ("oldchart", 24, "kovix.OldChart", "single"),
            ("to_panel", 25, "string", "single"),
            ("shutview", 26, "kovix.ShutView", "single"),
        ],
    ),
    (kobj_pb2.Vec3, [("x", 1, "float", "single"), ("y", 2, "float", "single"), ("z", 3, "float", "single")]),
    (
        kobj_pb2.Vec4,
        [
            ("x", 1, "float", "single"),
            ("y", 2, "float", "single"),
            ("z", 3, "float", "single"),
            ("w", 4, "float", "single"),
        ],
    ),
    (
        kobj_pb2.Debug,
        [
            ("id", 1, "uint64", "single"),
            ("type", 2, "string", "single"),
            ("opcode", 3, "kovix.Opcode", "single"),
            ("debug_array", 4, "bytes", REPEATED),
        ],
    ),
    (
        snapshot_pb2.Snapshot,
        [("timestamp", 1, "google.protobuf.Timestamp", "single"), ("kobj_pack", 2, "kovix.Kobj", REPEATED)],
    ),
    (shutview_pb2.ShutView, [("close", 1, "bool", "single")]),
    (wipescene_pb2.WipeScene, [("clear", 1, "bool", "single")]),
]


@pytest.mark.parametrize("message, fields", SCHEMA, ids=lambda v: getattr(v, "__name__", ""))
def test_fields(schema, message, fields):
    assert schema.table(message) == {name: (number, kind, label) for name, number, kind, label in fields}
    assert message.DESCRIPTOR.file.package == "kovix"


def test_envelope_choice_and_transform_map(schema):
    desc = kobj_pb2.Kobj.DESCRIPTOR
    members = [f.number for f in desc.oneofs_by_name["data"].fields]
    assert sorted(members) == [*range(9, 25), 26]
    entry = desc.fields_by_name["transformation"].message_type
    assert entry.GetOptions().map_entry
    assert schema.kind(entry.fields_by_name["key"]) == "string"
    assert schema.kind(entry.fields_by_name["value"]) == "kovix.Vec4"


def test_opcodes():
    assert {v.name: v.number for v in kobj_pb2.Opcode.DESCRIPTOR.values} == {
        "DEFAULT": 0,
        "STOP": 1,
        "REMOVE": 2,
        "CLONE": 3,
        "FORWARD": 4,
        "RETURN": 5,
    }


def test_model_payload_fields(schema):
    fields = onnx_model_pb2.Onnx.DESCRIPTOR.fields_by_name
    assert {
        n: schema.kind(fields[n]) for n in ("np_bytes", "numpy_filepath", "onnx_bytes", "onnx_filepath")
    } == {
        "np_bytes": "bytes",
        "numpy_filepath": "string",
        "onnx_bytes": "bytes",
        "onnx_filepath": "string",
    }
