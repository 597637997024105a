"""Seeded fuzzing of a live kovix-engine through its socket.

Mutated envelopes and control requests go to the engine one at a time. Every request must be answered;
after a refusal the scene must be as it was, and after an accepted message the scene must still dump
and save. An envelope with a field its schema lacks (or of another wire type) at any depth, map entries
included, must be refused, and so must a control body that is not exactly a command as it serialises.
"""

from __future__ import annotations

import json
import math
import random
from pathlib import Path

import pytest
import zmq
from google.protobuf.descriptor import Descriptor, FieldDescriptor
from google.protobuf.message import DecodeError

from kovix.proto import engine_pb2, kobj_pb2
from kovix.socket import CONTROL_FRAME

pytestmark = pytest.mark.engine

CASES = 3000
SEED = 20261217


def seeds(tmp_path: Path) -> list[kobj_pb2.Kobj]:
    """Valid envelopes of many kinds, the material the mutations start from."""
    out = []
    panel = kobj_pb2.Kobj(id=1, type="Panel", name="board")
    panel.panel.name = "board"
    out.append(panel)
    text = kobj_pb2.Kobj(id=2, type="Text", name="label")
    text.text.str_text = "hello"
    text.text.font_size.value = 12
    text.panel_id.value = 1
    text.transformation["position"].x = 1.5
    out.append(text)
    chart = kobj_pb2.Kobj(id=3, type="OldChart", name="curve")
    chart.oldchart.points.extend([1, 2, 3])
    chart.oldchart.append.value = True
    chart.oldchart.labels_with_indices["a"] = 1
    out.append(chart)
    solid = kobj_pb2.Kobj(id=4, type="SolidChart", name="solid")
    solid.solidchart.points_X.extend([0.5, 1])
    solid.solidchart.append = True
    out.append(solid)
    form = kobj_pb2.Kobj(id=5, type="Form", name="query")
    form.form.type = "panel"
    form.form.has_subform_data = True
    out.append(form)
    remove = kobj_pb2.Kobj(id=2, type="Text", opcode=kobj_pb2.REMOVE)
    out.append(remove)
    stop = kobj_pb2.Kobj(id=6, type="Text", opcode=kobj_pb2.STOP)
    stop.text.str_text = "held"
    out.append(stop)
    wipe = kobj_pb2.Kobj(id=7, type="WipeScene")
    wipe.wipescene.clear = True
    out.append(wipe)
    for kind in ("Save", "Load"):
        out.append(kobj_pb2.Kobj(id=8, type=kind, filepath=[str(tmp_path / "seed.kvx")]))
    return out


def varint(n: int) -> bytes:
    out = bytearray()
    while n > 0x7F:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def random_field(rng: random.Random, max_number: int) -> bytes:
    """A well-formed field of any number up to `max_number` and any wire type, whatever the schema says."""
    number, wire = rng.randint(1, max_number), rng.choice([0, 1, 2, 5])
    if wire == 0:
        value = varint(rng.getrandbits(rng.choice([1, 7, 32, 64])))
    elif wire == 2:
        body = rng.randbytes(rng.randint(0, 6))
        value = varint(len(body)) + body
    else:
        value = rng.randbytes(8 if wire == 1 else 4)
    return varint(number << 3 | wire) + value


def nested(path: list[int], inner: bytes) -> bytes:
    """`inner` as the body of the message field at the end of `path` (field numbers, outermost first)."""
    for number in reversed(path):
        inner = varint(number << 3 | 2) + varint(len(inner)) + inner
    return inner


# Map fields as (path of field numbers to the map, the encoding of a key and a value): the envelope's
# transforms, an old chart's labels (payload 24, map 15), a pie's labels (payload 15, map 1).
MAPS = [
    ([5], b"\x0a\x01k\x12\x05\x0d\x00\x00\x80\x3f"),
    ([24, 15], b"\x0a\x01a\x10\x01"),
    ([15, 1], b"\x0a\x01a\x15\x00\x00\x80\x3f"),
]


def map_entry(rng: random.Random) -> bytes:
    """A map entry with an extra field of any low number and wire type, beside or inside its value."""
    path, entry = rng.choice(MAPS)
    extra = random_field(rng, 4)
    if path == [5] and rng.random() < 0.5:
        entry = entry[:3] + nested([2], entry[5:] + extra)  # inside the Vec4 value
    else:
        entry = entry + extra if rng.random() < 0.5 else extra + entry
    return nested(path, entry)


def mutate(data: bytes, rng: random.Random) -> bytes:
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(8)
        at = rng.randint(0, len(b))
        if op == 0 and b:  # flip a bit
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
        elif op == 1:  # cut
            del b[at:]
        elif op == 2:  # insert random bytes
            b[at:at] = rng.randbytes(rng.randint(1, 8))
        elif op == 3:  # a field of any number and wire type, at the top level
            b += random_field(rng, 40)
        elif op == 4:  # a low-numbered field one level down, in a message field of the seeds
            inner = random_field(rng, 4)
            b += varint((rng.choice([5, 6, 8, 12, 19, 22, 24]) << 3) | 2) + varint(len(inner)) + inner
        elif op == 5 and b:  # overwrite one byte
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 6:  # a map entry carrying a field of any number and wire type
            b += map_entry(rng)
        else:  # repeat a slice
            j = rng.randint(at, len(b))
            b[at:at] = b[at:j]
    return bytes(b)


_T = FieldDescriptor
# The wire type of every field type that is no varint.
WIRE_TYPES = {
    **dict.fromkeys((_T.TYPE_DOUBLE, _T.TYPE_FIXED64, _T.TYPE_SFIXED64), 1),
    **dict.fromkeys((_T.TYPE_STRING, _T.TYPE_BYTES, _T.TYPE_MESSAGE), 2),
    **dict.fromkeys((_T.TYPE_FLOAT, _T.TYPE_FIXED32, _T.TYPE_SFIXED32), 5),
}


def read_varint(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at, shift = at + 1, shift + 7
        if byte < 0x80:
            return value, at


def has_unknown_field(data: bytes, message: Descriptor) -> bool:
    """True when the encoded `message` (bytes protobuf parses) holds, at any depth, a field its schema
    lacks or one of another wire type (repeated numbers may come packed)."""
    at = 0
    while at < len(data):
        tag, at = read_varint(data, at)
        field, wire = message.fields_by_number.get(tag >> 3), tag & 7
        if field is None:
            return True
        own = WIRE_TYPES.get(field.type, 0)
        packed = field.is_repeated and own != 2 and wire == 2
        if wire != own and not packed:
            return True
        if wire == 0:
            _, at = read_varint(data, at)
        elif wire in (1, 5):
            at += 8 if wire == 1 else 4
        else:
            length, at = read_varint(data, at)
            body, at = data[at : at + length], at + length
            if field.type == FieldDescriptor.TYPE_MESSAGE and has_unknown_field(body, field.message_type):
                return True
    return False


def parses(data: bytes) -> bool:
    try:
        kobj_pb2.Kobj().ParseFromString(data)
    except DecodeError:
        return False
    return True


def is_command(body: bytes) -> bool:
    """True for a control body that is exactly a command as the client serialises it."""
    control = engine_pb2.Control()
    try:
        control.ParseFromString(body)
    except DecodeError:
        return False
    exact = engine_pb2.Control(command=control.command)
    if control.command == engine_pb2.Control.LIFETIME:
        if not (math.isfinite(control.idle_exit) and control.idle_exit >= 0):
            return False
        exact.idle_exit, exact.keep = control.idle_exit, control.keep
    return control.command in engine_pb2.Control.Command.values() and exact.SerializeToString() == body


def safe(data: bytes, allowed: set[str]) -> bool:
    """False for envelopes that would close the engine or touch files outside the test's directory."""
    kobj = kobj_pb2.Kobj()
    try:
        kobj.ParseFromString(data)
    except DecodeError:
        return True  # the engine refuses it as well
    if kobj.HasField("shutview") or kobj.type == "ShutView":
        return False
    return all(path in allowed for path in kobj.filepath)


def requests(tmp_path: Path, rng: random.Random) -> list[list[bytes]]:
    allowed = {str(tmp_path / "seed.kvx")}
    envelopes = [k.SerializeToString() for k in seeds(tmp_path)]
    controls = [engine_pb2.Control(command=c).SerializeToString() for c in (0, 1, 2, 3)] + [
        engine_pb2.Control(command=engine_pb2.Control.LIFETIME, idle_exit=30).SerializeToString(),
        engine_pb2.Control(command=engine_pb2.Control.LIFETIME, keep=True).SerializeToString(),
    ]
    out: list[list[bytes]] = []
    while len(out) < CASES:
        kind = rng.random()
        if kind < 0.15:
            out.append([rng.choice(envelopes)])  # valid ones keep the scene populated
        elif kind < 0.8:
            data = mutate(rng.choice(envelopes), rng)
            if safe(data, allowed):
                out.append([data])
        elif kind < 0.9:
            out.append([CONTROL_FRAME, mutate(rng.choice(controls), rng)])
        else:
            frames = [mutate(rng.choice(envelopes), rng) for _ in range(rng.choice([2, 3]))]
            if rng.random() < 0.5:
                frames[0] = CONTROL_FRAME
            out.append(frames)
    return out


def test_fuzzed_requests_never_crash_stall_or_corrupt_the_engine(engine, tmp_path):
    sock = zmq.Context.instance().socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(engine.endpoint)

    def ask(frames: list[bytes]) -> engine_pb2.Reply:
        sock.send_multipart(frames)
        assert sock.poll(5000), f"no answer to {frames!r}; engine exit code {engine.process.poll()}"
        reply = engine_pb2.Reply()
        reply.ParseFromString(sock.recv())
        return reply

    def dump() -> dict:
        reply = ask([CONTROL_FRAME, engine_pb2.Control(command=engine_pb2.Control.DUMP).SerializeToString()])
        assert not reply.error, reply.error
        return json.loads(reply.dump)  # as data: map entries come in no fixed order

    save = kobj_pb2.Kobj(id=999, type="Save", filepath=[str(tmp_path / "fuzz.kvx")]).SerializeToString()
    rng = random.Random(SEED)
    scene = dump()
    refused = unknown = 0
    for frames in requests(tmp_path, rng):
        reply = ask(frames)
        if frames[0] == CONTROL_FRAME and len(frames) == 2:
            assert bool(reply.error) != is_command(frames[1]), f"control body {frames[1]!r}"
        if len(frames) == 1 and parses(frames[0]) and has_unknown_field(frames[0], kobj_pb2.Kobj.DESCRIPTOR):
            unknown += 1
            assert reply.error, f"an envelope with an unknown field was taken: {frames[0]!r}"
        if reply.error:
            refused += 1
            assert dump() == scene, f"the scene changed on a refused {frames!r}"
            continue
        scene = dump()
        assert not ask([save]).error, f"cannot save after {frames!r}"
    assert 0 < refused < CASES  # both paths were taken
    assert unknown > 0
    assert engine.process.poll() is None
