"""Seeded fuzzing of a live kovix-engine through its socket.

Mutated envelopes and control requests go to the engine one at a time. Every request must be answered;
after a refusal the scene must be as it was, and after an accepted message the scene must still dump
and save.
"""

from __future__ import annotations

import json
import random
from pathlib import Path

import pytest
import zmq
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


def mutate(data: bytes, rng: random.Random) -> bytes:
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(7)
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
        else:  # repeat a slice
            j = rng.randint(at, len(b))
            b[at:at] = b[at:j]
    return bytes(b)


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
    controls = [engine_pb2.Control(command=c).SerializeToString() for c in (0, 1, 2)]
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
    refused = 0
    commands = {engine_pb2.Control(command=c).SerializeToString() for c in (0, 1, 2)}
    for frames in requests(tmp_path, rng):
        reply = ask(frames)
        if frames[0] == CONTROL_FRAME and len(frames) == 2:
            assert bool(reply.error) != (frames[1] in commands), f"control body {frames[1]!r}"
        if reply.error:
            refused += 1
            assert dump() == scene, f"the scene changed on a refused {frames!r}"
            continue
        scene = dump()
        assert not ask([save]).error, f"cannot save after {frames!r}"
    assert 0 < refused < CASES  # both paths were taken
    assert engine.process.poll() is None
