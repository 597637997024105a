"""Helpers of the schema tests: how a message's fields read in the field tables."""

import pytest
from google.protobuf.descriptor import FieldDescriptor as F

_SCALARS = {
    F.TYPE_FLOAT: "float",
    F.TYPE_DOUBLE: "double",
    F.TYPE_BOOL: "bool",
    F.TYPE_STRING: "string",
    F.TYPE_BYTES: "bytes",
    F.TYPE_INT32: "int32",
    F.TYPE_UINT32: "uint32",
    F.TYPE_UINT64: "uint64",
}


def field_kind(field) -> str:
    if field.type == F.TYPE_MESSAGE:
        return field.message_type.full_name
    if field.type == F.TYPE_ENUM:
        return field.enum_type.full_name
    return _SCALARS[field.type]


def field_table(message) -> dict:
    """{name: (number, kind, "repeated" or "single")} of a message class."""
    return {
        f.name: (f.number, field_kind(f), "repeated" if f.is_repeated else "single")
        for f in message.DESCRIPTOR.fields
    }


@pytest.fixture
def schema():
    class Schema:
        kind = staticmethod(field_kind)
        table = staticmethod(field_table)

    return Schema
