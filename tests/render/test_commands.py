import os

import pytest

from kovix.load import Load
from kovix.proto import kobj_pb2
from kovix.render.kobj import Kobj
from kovix.render.shutview import ShutView
from kovix.render.wipescene import WipeScene
from kovix.save import Save

FLAG_COMMANDS = [(ShutView, "shutview", "close"), (WipeScene, "wipescene", "clear")]


@pytest.mark.parametrize("cls, member, flag", FLAG_COMMANDS)
def test_flag_command_sends_once_on_construction(recorder, cls, member, flag):
    obj = cls(recorder)
    assert len(recorder.sent) == 1 and recorder.debug_flags == [False]
    sent = recorder.last
    assert sent.type == cls.__name__ and sent.opcode == kobj_pb2.DEFAULT
    assert sent.WhichOneof("data") == member and getattr(getattr(sent, member), flag)
    assert not sent.filepath and not sent.HasField("panel_id") and not sent.transformation
    assert getattr(getattr(obj.copy, member), flag)
    assert obj.proto.WhichOneof("data") == member and not getattr(getattr(obj.proto, member), flag)
    obj.update()
    assert recorder.last.WhichOneof("data") == member
    assert not getattr(getattr(recorder.last, member), flag)


@pytest.mark.parametrize("cls, member, flag", FLAG_COMMANDS)
def test_flag_command_update_takes_no_debug_flag(recorder, cls, member, flag):
    obj = cls(recorder)
    with pytest.raises(TypeError):
        obj.update(True)
    with pytest.raises(TypeError):
        obj.update(debug=True)
    assert len(recorder.sent) == 1


@pytest.mark.parametrize("cls, member, flag", FLAG_COMMANDS)
def test_flag_command_subclass_keeps_type(recorder, cls, member, flag):
    sub = type("Sub", (cls,), {})
    sub(recorder)
    assert recorder.last.type == cls.__name__


@pytest.mark.parametrize(
    "given, expected",
    [
        ("scene.kvx", "{cwd}/scene.kvx"),
        ("a//b/./c/../scene", "{cwd}/a/b/scene"),
        ("/tmp/x/../y/s.kvx", "/tmp/y/s.kvx"),
        ("dir/", "{cwd}/dir"),
    ],
)
def test_save_sends_absolute_normalised_path_once(recorder, given, expected):
    obj = Save(recorder, given)
    assert list(recorder.last.filepath) == [expected.format(cwd=os.getcwd())]
    assert recorder.last.type == "Save" and recorder.last.WhichOneof("data") is None
    assert not obj.proto.filepath
    obj.update()
    assert not recorder.last.filepath


def test_save_refuses_non_path(recorder):
    with pytest.raises(TypeError):
        Save(recorder, 42)
    assert recorder.sent == []


def test_load_sends_nothing_until_update(recorder):
    obj = Load(recorder, "forms/a.kvx")
    assert recorder.sent == []
    assert obj.objects() == {} and obj.get_objects_sorted_by_name() == []
    assert list(obj.proto.filepath) == [os.path.join(os.getcwd(), "forms/a.kvx")]


@pytest.mark.parametrize("flag", [False, 0, ""])
def test_load_relative_path_kept_when_not_absolute(recorder, flag):
    obj = Load(recorder, "forms/a.kvx", send_absolute_path=flag)
    assert list(obj.proto.filepath) == ["forms/a.kvx"]


def test_load_panel_tags_and_second_send(recorder):
    class Falsy(Kobj):
        def __bool__(self):
            return False

    panel = Falsy(recorder)
    obj = Load(recorder, "a.kvx", panel)
    assert obj.proto.panel_id.value == panel.proto.id and recorder.sent == []
    assert obj.add_tag("t1") is None
    obj.add_tag("t2")
    obj.update()
    assert list(recorder.last.load.load_tag) == ["t1", "t2"]
    assert recorder.last.panel_id.value == panel.proto.id
    obj.update()
    sent = recorder.last
    assert not sent.load.load_tag and not sent.filepath and not sent.HasField("panel_id")


def test_load_objects_table_and_sorting():
    class Named:
        def __init__(self, name):
            self.name = name

        def get_name(self):
            return self.name

    obj = Load(None, "a.kvx")
    table = obj.objects()
    first, second = Named("same"), Named("same")
    for key, value in [("k1", Named("beta")), ("k2", first), ("k3", Named("Zed")), ("k4", second)]:
        table[key] = value
    assert obj.objects() is table
    ordered = obj.get_objects_sorted_by_name()
    assert [o.get_name() for o in ordered] == ["Zed", "beta", "same", "same"]
    assert ordered[2] is first and ordered[3] is second
    assert ordered is not obj.get_objects_sorted_by_name()
    table["bad"] = object()
    with pytest.raises(AttributeError):
        obj.get_objects_sorted_by_name()
