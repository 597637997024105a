import time

import pytest

from kovix.proto import form_pb2, kobj_pb2
from kovix.render.form import Form


def answer(values=(), words=(), parent="", subforms=()):
    """A reply envelope as the engine gives it for a form query."""
    reply = kobj_pb2.Kobj(id=99, type="Form", name="engine_node", opcode=kobj_pb2.RETURN)
    reply.form.values.extend(values)
    reply.form.words.extend(words)
    reply.form.parent_name = parent
    reply.form.subforms.extend(subforms)
    reply.form.SetInParent()
    return reply


@pytest.mark.parametrize(
    "kwargs, sent",
    [
        ({}, form_pb2.Form()),
        ({"type": "vertex"}, form_pb2.Form(type="vertex")),
        ({"get_child_data": True}, form_pb2.Form(has_subform_data=True)),
        ({"type": "edge", "get_child_data": True}, form_pb2.Form(type="edge", has_subform_data=True)),
    ],
)
def test_new_form_sends_its_query(recorder, kwargs, sent):
    form = Form(recorder, **kwargs)
    assert form.update() is form
    assert recorder.last.type == "Form"
    assert recorder.last.WhichOneof("data") == "form"
    assert recorder.last.form == sent


@pytest.mark.parametrize("kind", [5, None, b"vertex", ["vertex"]])
def test_type_must_be_text(recorder, kind):
    with pytest.raises(TypeError, match=r"^type needs to be a string$"):
        Form(recorder, kind)
    form = Form(recorder)
    form.update()
    with pytest.raises(TypeError, match=r"^type needs to be a string$"):
        form._type(kind)
    assert not form.proto.HasField("form")


def test_four_states(recorder):
    form = Form(recorder, "vertex")
    # new: query pending, no answer
    assert form.proto.HasField("form") and not form.has_received()
    recorder.reply_with(answer(values=[1.5, 2.0], words=["a"], parent="root"))
    form.update()
    # answered: query gone, answer stored
    assert not form.proto.HasField("form") and form.has_received()
    assert list(form.get_values()) == [1.5, 2.0]
    assert list(form.get_words()) == ["a"]
    assert form.get_parent() == "root"
    # re-armed: query pending again, earlier answer still readable
    form._get_children_data(False)
    assert form.proto.HasField("form") and list(form.get_values(timeout=0)) == [1.5, 2.0]
    recorder.reply_with(kobj_pb2.Kobj(id=99))  # a reply without a form payload
    form.update()
    # unanswered: nothing pending, nothing stored
    assert not form.proto.HasField("form") and not form.has_received()
    assert form.get_received_data() is None
    assert len(recorder.sent) == 2


@pytest.mark.parametrize("reply", [None, answer(values=[3.0])])
def test_update_without_a_pending_query_sends_nothing(recorder, reply):
    form = Form(recorder)
    recorder.reply_with(reply)
    form.update()
    received = form.get_received_data()
    assert form.update() is form
    assert len(recorder.sent) == 1
    assert form.get_received_data() is received


def test_received_data_is_the_whole_reply(recorder):
    child = form_pb2.Form(type="leaf", words=["w"])
    reply = answer(values=[], subforms=[child])
    recorder.reply_with(reply)
    form = Form(recorder, "vertex", True).update()
    assert form.get_received_data() is reply
    assert form.get_received_data().name == "engine_node"
    assert list(form.get_subforms()) == [child]
    # an answer whose sequences are empty is still an answer
    assert list(form.get_values(timeout=0)) == []


def test_readers_wait_out_the_timeout_without_an_answer(recorder):
    form = Form(recorder)
    assert form.get_values(timeout=0) is None
    form.update()
    start = time.monotonic()
    assert form.get_words(timeout=0.2) is None
    assert time.monotonic() - start >= 0.2


def test_readers_hand_their_poll_to_wait_until(recorder, monkeypatch):
    calls = []

    def fake_wait_until(predicate, timeout):
        calls.append((predicate, timeout))
        return predicate()

    monkeypatch.setattr("kovix.render.form.wait_until", fake_wait_until)
    form = Form(recorder)
    recorder.reply_with(answer(words=["x"]))
    form.update()
    assert list(form.get_words()) == ["x"]
    assert calls == [(form.has_received, 10)]


def test_parent_and_subforms_before_an_answer_fail(recorder):
    form = Form(recorder)
    with pytest.raises(AttributeError):
        form.get_parent()
    with pytest.raises(AttributeError):
        form.get_subforms()


def test_auto_update_sends_only_while_a_query_is_pending(recorder):
    form = Form(recorder).auto_update()
    assert len(recorder.sent) == 1
    form.position(1, 2, 3)
    assert len(recorder.sent) == 1
    form._type("vertex")  # re-arms, never sends by itself
    assert len(recorder.sent) == 1
    form.position(0, 0, 1)
    assert len(recorder.sent) == 2 and recorder.last.form.type == "vertex"


def test_debug_sends_even_without_a_query(recorder):
    form = Form(recorder)
    form.update()
    recorder.reply_with(answer(values=[7.0]))
    form.debug()
    assert recorder.last.opcode == kobj_pb2.STOP and not recorder.last.HasField("form")
    assert recorder.debug_flags[-1] is True
    assert list(form.get_values()) == [7.0]


@pytest.mark.parametrize("pending", [True, False])
def test_delete_sends_its_removal_at_once(recorder, pending):
    form = Form(recorder, "vertex")
    if not pending:
        form.update()
    form.delete()
    assert recorder.last.opcode == kobj_pb2.REMOVE
    assert recorder.last.HasField("form") is pending
    # the removal is not held back to ride on the next query
    form._type("edge")
    form.update()
    assert recorder.last.opcode == kobj_pb2.DEFAULT
