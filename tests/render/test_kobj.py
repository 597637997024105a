import copy
import itertools
import multiprocessing
import re

import pytest

from kovix.proto import kobj_pb2
from kovix.render.kobj import Kobj, chained


class Probe(Kobj):
    """Smallest scene object: its payload is one flag that travels once."""

    def __init__(self, nsocket=None):
        super().__init__(nsocket, Probe.get_type())
        self.received = []

    def _clear_data(self):
        self.proto.shutview.close = False

    def _receive(self, kobj):
        # the envelope is already emptied when the reply arrives
        self.received.append((kobj, self.proto.opcode, len(self.proto.transformation)))

    @chained
    def flag(self, value=True):
        self.proto.shutview.close = value

    @chained
    def answer(self, value):
        return value


class Registry:
    def __init__(self, *objs):
        self.objects = {o.get_name(): o for o in objs}


@pytest.mark.parametrize("value", [0, False, "", [], "x", 3])
def test_chained_returns_a_non_none_result_without_sending(recorder, value):
    obj = Probe(recorder).auto_update()
    assert len(recorder.sent) == 1
    assert obj.answer(value) is value
    assert len(recorder.sent) == 1


def test_chained_setter_sends_only_with_auto_update(recorder):
    obj = Probe(recorder)
    assert obj.flag() is obj
    assert recorder.sent == []
    assert obj.auto_update(False) is obj
    assert recorder.sent == []
    obj.auto_update()
    assert len(recorder.sent) == 1
    obj.flag()
    assert len(recorder.sent) == 2 and recorder.last.shutview.close


def test_chained_returns_the_object_whatever_auto_update_returns(recorder):
    class Quiet(Probe):
        def _do_auto_update(self):
            self.auto_ran = True

    obj = Quiet(recorder)
    assert obj.flag() is obj and obj.position(1, 2, 3) is obj
    assert obj.auto_ran


def test_error_in_setter_skips_auto_update(recorder):
    obj = Probe(recorder).auto_update()
    with pytest.raises(TypeError):
        obj.position("a", 0, 0)
    assert len(recorder.sent) == 1


@pytest.mark.parametrize(
    "setter, args, key, expected",
    [
        ("position", (1, 2, 3), "position", (1, 2, 3, 0)),
        ("position", (), "position", (0, 0, 0, 0)),
        ("scale", (), "scale", (1, 1, 1, 0)),
        ("rotation", (0.5, 0, -1), "rotation", (0.5, 0, -1, 0)),
        ("quaternion", (), "quaternion", (0, 0, 0, 1)),
        ("quaternion", (1, 2, 3, 4), "quaternion", (1, 2, 3, 4)),
    ],
)
def test_transforms_travel_once(recorder, setter, args, key, expected):
    obj = Probe(recorder)
    getattr(obj, setter)(*args)
    obj.update()
    v = recorder.last.transformation[key]
    assert (v.x, v.y, v.z, v.w) == expected
    obj.update()
    assert len(recorder.last.transformation) == 0


def test_second_position_overwrites_first_and_keys_are_independent(recorder):
    obj = Probe(recorder).quaternion(0, 0, 0, 1).position(1, 1, 1).position(4, 5, 6).rotation(1, 0, 0)
    obj.update()
    sent = recorder.last.transformation
    assert set(sent) == {"position", "rotation", "quaternion"}
    assert (sent["position"].x, sent["position"].y, sent["position"].z) == (4, 5, 6)


def test_update_copies_then_clears_per_send_state(recorder):
    panel = Probe(recorder)
    obj = Probe(recorder).flag().position(1, 2, 3).send_to(panel)
    obj.proto.filepath.append("/tmp/a")
    before = kobj_pb2.Kobj()
    before.CopyFrom(obj.proto)
    ident, name = obj.proto.id, obj.proto.name
    assert obj.update() is obj
    assert recorder.last == before
    assert obj.copy == before and obj.copy is not obj.proto
    assert obj.proto.opcode == kobj_pb2.DEFAULT
    assert not obj.proto.filepath and not obj.proto.transformation
    assert not obj.proto.HasField("panel_id")
    assert not obj.proto.shutview.close and obj.proto.WhichOneof("data") == "shutview"
    assert (obj.proto.id, obj.proto.name, obj.proto.type) == (ident, name, "Probe")
    assert recorder.debug_flags == [False]


def test_panel_id_travels_once_with_update_but_stays_after_debug(recorder):
    panel = Probe(recorder)
    obj = Probe(recorder).send_to(panel)
    obj.update()
    assert recorder.last.panel_id.value == panel.proto.id
    obj.update()
    assert not recorder.last.HasField("panel_id")
    obj.send_to(panel).debug()
    assert recorder.last.panel_id.value == panel.proto.id
    assert obj.proto.HasField("panel_id")
    obj.update()
    assert recorder.last.panel_id.value == panel.proto.id


def test_panel_id_of_panel_with_identity_zero_is_present(recorder):
    panel = Probe(recorder)
    panel.proto.id = 0
    obj = Probe(recorder).send_to(panel)
    obj.update()
    assert recorder.last.HasField("panel_id") and recorder.last.panel_id.value == 0


def test_debug_sends_stop_and_waits(recorder):
    obj = Probe(recorder)
    assert obj.debug() is obj
    assert recorder.last.opcode == kobj_pb2.STOP
    assert recorder.debug_flags == [True]
    assert obj.copy.opcode == kobj_pb2.DEFAULT
    assert obj.proto.opcode == kobj_pb2.DEFAULT


def test_delete_sends_remove_and_returns_nothing(recorder):
    obj = Probe(recorder)
    assert obj.delete() is None
    assert recorder.last.opcode == kobj_pb2.REMOVE
    assert obj.copy.opcode == kobj_pb2.REMOVE
    assert obj.proto.opcode == kobj_pb2.DEFAULT
    obj.update()
    assert recorder.last.opcode == kobj_pb2.DEFAULT and recorder.last.id == obj.proto.id


@pytest.mark.parametrize(
    "reply, delivered", [(None, False), (0, False), (b"", False), (kobj_pb2.Kobj(name="answer"), True)]
)
def test_only_truthy_replies_reach_receive_after_clearing(recorder, reply, delivered):
    obj = Probe(recorder).position(1, 1, 1)
    recorder.reply_with(reply)
    obj.update()
    if delivered:
        assert obj.received == [(reply, kobj_pb2.DEFAULT, 0)]
    else:
        assert obj.received == []


def test_add_kobj_sends_child_then_panel(recorder):
    panel = Probe(recorder).auto_update()
    child = Probe(recorder).auto_update()
    del recorder.sent[:]
    panel_before = kobj_pb2.Kobj()
    panel_before.CopyFrom(panel.proto)
    assert panel.add_kobj(child) is panel
    assert [e.id for e in recorder.sent] == [child.proto.id, panel.proto.id]
    assert recorder.sent[0].panel_id.value == panel.proto.id
    assert recorder.sent[1] == panel_before


def test_names():
    bare = Kobj(None, "whatever")
    assert bare.proto.type == "whatever"
    assert re.fullmatch(r"Kobj_\d+\.\d+[0-9a-f]{8}", bare.get_name())
    assert bare.proto.name == bare.get_name()
    assert re.fullmatch(r"Probe_\d+\.\d+[0-9a-f]{8}", Probe().get_name())
    assert Probe.get_type() == "Probe"


def test_time_text_is_shortest_plain_decimal(monkeypatch):
    from kovix.render import kobj

    for ns, text in [
        (12_250_000_000, "12.25"),
        (12_000_000_000, "12.0"),
        (1_700_000_000_500_000_000, "1700000000.5"),
    ]:
        monkeypatch.setattr(kobj.time, "time_ns", lambda ns=ns: ns)
        assert Kobj().get_name()[len("Kobj_") : -8] == text


def test_identities_are_unique_and_stable():
    objs = [Probe() for _ in range(1000)]
    ids = {o.proto.id for o in objs}
    assert len(ids) == 1000
    del objs
    assert all(Probe().proto.id not in ids for _ in range(10))


def _child_identities(queue):
    queue.put([Probe().proto.id for _ in range(100)])


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_identities_differ_between_processes(start_method):
    # Scripts that share an engine must not address each other's objects; a forked child too.
    context = multiprocessing.get_context(start_method)
    queue = context.Queue()
    children = [context.Process(target=_child_identities, args=(queue,), daemon=True) for _ in range(2)]
    try:
        for child in children:
            child.start()
        batches = [queue.get(timeout=30) for _ in children] + [[Probe().proto.id for _ in range(100)]]
        for child in children:
            child.join(30)
    finally:
        for child in children:
            if child.is_alive():
                child.kill()
    ids = [i for batch in batches for i in batch]
    assert len(set(ids)) == len(ids)
    assert all(0 < i < 2**63 for i in ids)


def test_identity_counter_never_spills_into_the_prefix(monkeypatch):
    from kovix.render import kobj

    monkeypatch.setattr(kobj, "_identities", itertools.count(2**32 - 1))
    last, first = Probe().proto.id, Probe().proto.id
    assert last & 0xFFFFFFFF == 2**32 - 1 and first & 0xFFFFFFFF == 1
    assert last >> 32 != first >> 32 and 0 < first >> 32 < 2**31


@pytest.mark.parametrize("error", [ConnectionError("engine gone"), KeyboardInterrupt()])
def test_failed_debug_send_leaves_no_stop_behind(recorder, error):
    class Failing:
        def add_to_q(self, message, debug):
            raise error

    obj = Probe(Failing())
    with pytest.raises(type(error)):
        obj.debug()
    obj.socket = recorder
    obj.update()
    assert recorder.last.opcode == kobj_pb2.DEFAULT and recorder.debug_flags == [False]


def test_set_name_rules():
    obj = Probe()
    old = obj.get_name()
    assert obj.set_name(None, "") is obj and obj.get_name() == old
    assert obj.set_name(None, "alpha") is obj
    assert obj.get_name() == "alpha" == obj.proto.name
    other = Probe().set_name(None, "beta")
    registry = Registry(obj, other)
    # renaming a registered object to its own name is no clash
    assert obj.set_name(registry, "alpha") is obj
    with pytest.raises(ValueError, match="^Name already assigned to an object in the context$"):
        obj.set_name(registry, "beta")
    assert obj.get_name() == "beta" == obj.proto.name


def test_set_name_refuses_non_text():
    with pytest.raises(TypeError):
        Probe().set_name(None, 5)


def test_bare_kobj_send_fails_after_hand_over(recorder):
    obj = Kobj(recorder).position(1, 2, 3)
    obj.proto.filepath.append("x")
    with pytest.raises(NotImplementedError, match="^Must override clear data!$"):
        obj.update()
    assert len(recorder.sent) == 1 and obj.copy.type == "object"
    assert obj.proto.transformation and obj.proto.filepath


def test_failed_send_keeps_state_for_the_next_one():
    class Failing:
        def add_to_q(self, message, debug):
            raise ConnectionError("down")

    obj = Probe(Failing())
    with pytest.raises(ConnectionError):
        obj.delete()
    assert obj.proto.opcode == kobj_pb2.REMOVE
    with pytest.raises(AttributeError):
        Probe(None).update()


def test_debug_type_is_refused():
    with pytest.raises(ValueError):
        Kobj(None, "debug")


class EncodingSocket:
    """A link that tells the bytes it sent, as the engine link does, so the copy is decoded from them."""

    def __init__(self):
        self.sent = []

    def add_to_q(self, message, debug):
        self.sent.append((message, message.SerializeToString()))

    def encoded(self, message):
        last, data = self.sent[-1]
        return data if last is message else None


def test_copy_decoded_from_the_sent_bytes_is_a_private_message():
    link = EncodingSocket()
    obj = Probe(link).flag().position(1, 2, 3)
    before = kobj_pb2.Kobj()
    before.CopyFrom(obj.proto)
    obj.update()
    twin = copy.copy(obj)
    assert obj.copy == before and obj.copy is not obj.proto
    assert twin.copy is obj.copy  # a shallow copy shares the last-sent copy
    obj.copy.transformation["position"].x = 9  # the snapshot recorder may rewrite it in place
    assert obj.copy.transformation["position"].x == 9
    assert not obj.proto.transformation
    obj.update()
    assert not obj.copy.transformation and obj.copy.shutview.close is False
