"""Sending again and again keeps the sender's memory flat, and never at the cost of a write."""

import os
import subprocess
import sys

import pytest
from google.protobuf.json_format import MessageToDict

from kovix.proto import kobj_pb2
from kovix.render import kobj
from kovix.render.text import Text

PROGRAM = """
import resource
import numpy as np
from kovix.render.arrayview import ArrayView
from kovix.render.chart import Chart
from kovix.render.metric import Metric

class Link:
    def add_to_q(self, message, debug):
        message.SerializeToString()

pixels = np.ones((1024, 1024, 4), np.uint8)  # 4 MiB
series = Metric(x=np.arange(250_000.0), y=np.ones(250_000))  # 2 MB a send
sends = {
    "ArrayView": lambda view=ArrayView(Link()): view.update(pixels),
    "Chart": lambda chart=Chart(Link(), metrics=[series]): (series.set_label("m"), chart.update()),
}
send = sends[KIND]
for _ in range(5):
    send()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for _ in range(60):
    send()
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("kind", ["ArrayView", "Chart"])
def test_repeated_sends_do_not_grow_memory(kind):
    program = PROGRAM.replace("KIND", repr(kind))
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 40  # MiB; 60 sends kept alive would take 120 MiB or more


# A loop script's start: its link (a recorder, or the engine at argv[1]) and how it reads its memory.
LOOP_START = """
import os, sys

class Link:
    def add_to_q(self, message, debug):
        message.SerializeToString()

def resident():  # MiB now: the peak (ru_maxrss) may lie before the loop and hide its growth
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

endpoint, kind, count, shared = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "clone"
if endpoint == "-":
    link = Link()
else:
    from kovix.socket import Socket
    link = Socket(endpoint)
"""


def run_loop(request, script, kind, count, on_engine, shared):
    """(MiB grown, the object's id, the engine or None) of `script` run after LOOP_START."""
    engine = request.getfixturevalue("engine") if on_engine else None
    endpoint = engine.endpoint if engine else "-"
    command = [sys.executable, "-c", LOOP_START + script, endpoint, kind, str(count), shared or "-"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    grown, identity = done.stdout.split()
    return float(grown), int(identity), engine


UPDATES = """
import numpy as np
from kovix.render.image import Image
from kovix.render.text import Text

pixels = np.ones((4, 4, 3), np.uint8)
text, image = Text(link, "a"), Image(link)
sends = {
    "Text": (text, lambda i: text.text(str(i)).position(i % 7, 1, 2).update()),
    "Image": (image, lambda i: image.position(i % 7, 1, 2).scale(1, i % 3, 1).update(data=pixels)),
}
obj, send = sends[kind]
twin = obj.clone() if shared else None  # shares the envelope
for i in range(5_000):
    send(i)
before = resident()
for i in range(count):
    send(i)
if endpoint != "-":
    link.flush()
print(resident() - before, obj.proto.id)
"""


@pytest.mark.parametrize(
    "kind, count, on_engine, shared",
    [
        ("Text", 300_000, False, ""),  # ~48 bytes a send kept would take 14 MiB
        ("Text", 300_000, False, "clone"),
        pytest.param("Text", 150_000, True, "", marks=pytest.mark.engine),  # 7 MiB
        pytest.param("Text", 150_000, True, "clone", marks=pytest.mark.engine),
        pytest.param("Image", 40_000, True, "", marks=pytest.mark.engine),  # ~150 bytes a send: 6 MiB
    ],
)
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
def test_many_updates_of_one_object_keep_memory_flat(request, kind, count, on_engine, shared):
    grown, identity, engine = run_loop(request, UPDATES, kind, count, on_engine, shared)
    assert grown < 2  # MiB
    if engine:  # and nothing sent got lost on the way
        last = engine.dump()[identity]
        assert last["transformation"]["position"]["x"] == (count - 1) % 7
        assert kind != "Text" or last["text"]["str_text"] == str(count - 1)


LARGE_TEXTS = """
from kovix.render.text import Text

text = Text(link, "a")
handles = [text, text.clone()] if shared else [text]  # the two take turns on the one envelope
line = "x" * 399 + "\\n"
log = []

def value(i):
    if kind == "log":  # the whole text again on each new line
        log.append(line)
        return "".join(log)
    return str(i % 10) * 1_000_000

def send(i):
    handles[i % len(handles)].text(value(i)).update()
    if endpoint != "-":
        link.flush()  # what the link itself holds until it is answered is bounded by its window

send(0)
before = peak = resident()
for i in range(1, count):
    send(i)
    peak = max(peak, resident())
print(peak - before, text.proto.id)
"""


@pytest.mark.parametrize(
    "kind, count, on_engine, shared",
    [
        ("1 MB", 300, False, ""),  # each value kept until the 256th send: 250 MB
        ("1 MB", 300, False, "clone"),
        ("log", 3_000, False, ""),  # 1.2 MB of text at the end: 256 sends kept held 480 MB
        pytest.param("1 MB", 300, True, "", marks=pytest.mark.engine),
        pytest.param("1 MB", 300, True, "clone", marks=pytest.mark.engine),
    ],
)
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
def test_updates_with_large_strings_keep_memory_bounded(request, kind, count, on_engine, shared):
    grown, identity, engine = run_loop(request, LARGE_TEXTS, kind, count, on_engine, shared)
    # An envelope renewed once it has sent 1 MiB holds at most that much of earlier values: with the value
    # being sent, its encoding and the script's own string, a few MiB.
    assert grown < 16  # MiB
    if engine:
        assert engine.dump()[identity]["text"]["str_text"] == str((count - 1) % 10) * 1_000_000


# References to the envelope or its parts that a script (or a clone) may keep across sends, a write through
# each, and what the next send must then carry besides the object's identity.
HOLDERS = {
    "envelope": (
        lambda text: text.proto,
        lambda held: setattr(held.text, "str_text", "late"),
        {"text": {"str_text": "late"}},
    ),
    "payload": (
        lambda text: text.proto.text,
        lambda held: setattr(held, "str_text", "late"),
        {"text": {"str_text": "late"}},
    ),
    "transforms": (
        lambda text: text.proto.transformation,
        lambda held: held["position"].CopyFrom(kobj_pb2.Vec4(x=5)),
        {"text": {}, "transformation": {"position": {"x": 5.0}}},
    ),
    "file paths": (
        lambda text: text.proto.filepath,
        lambda held: held.append("/late"),
        {"text": {}, "filepath": ["/late"]},
    ),
    "clone": (
        lambda text: text.clone(),
        lambda held: held.text("late").position(5),
        {"text": {"str_text": "late"}, "transformation": {"position": {"x": 5.0}}},
    ),
}


@pytest.mark.parametrize("on_engine", [False, pytest.param(True, marks=pytest.mark.engine)])
@pytest.mark.parametrize("holder", HOLDERS)
def test_writes_through_kept_references_reach_later_sends(request, recorder, holder, on_engine):
    link = request.getfixturevalue("engine").socket if on_engine else recorder
    hold, write, expected = HOLDERS[holder]
    text = Text(link, "a")
    identity = {"id": str(text.proto.id), "type": "Text", "name": text.get_name()}
    held = hold(text)
    for i in range(2 * kobj._RENEW_SENDS + 1):  # past the points where an unshared envelope is renewed
        text.text(str(i)).position(i % 7).update()
    write(held)
    text.update()
    assert MessageToDict(text.copy, preserving_proto_field_name=True) == identity | expected
