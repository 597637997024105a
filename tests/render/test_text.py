from collections import namedtuple

import numpy as np
import pytest
from google.protobuf.json_format import MessageToDict

from kovix.context import Context
from kovix.render.text import Text

ALIGN_ERROR = "alignment can only be one of '', 'left', 'center', or 'right'"
VALIGN_ERROR = "alignment can only be one of '', 'top', 'middle', or 'bottom'"


def payload(recorder):
    assert recorder.last.WhichOneof("data") == "text"
    return MessageToDict(recorder.last.text, preserving_proto_field_name=True)


@pytest.mark.parametrize(
    "initial, sent",
    [
        (None, None),
        ("", None),
        ("hello", {"str_text": "hello"}),
        (0, {"num_text": 0.0}),
        (False, {"num_text": 0.0}),
        (2.5, {"num_text": 2.5}),
        (np.int64(7), {"num_text": 7.0}),
    ],
)
def test_initial_content(recorder, initial, sent):
    Text(recorder, initial).update()
    assert recorder.last.type == "Text" and recorder.last.name.startswith("Text_")
    if sent is None:
        assert recorder.last.WhichOneof("data") is None
    else:
        assert payload(recorder) == sent
        assert recorder.last.text.WhichOneof("text_types") == next(iter(sent))


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda t: t.text("a").text(3), {"num_text": 3.0}),
        (lambda t: t.text(3).text("a"), {"str_text": "a"}),
        (lambda t: t.text(True), {"num_text": 1.0}),
        (lambda t: t.color((1, 0.5, 0)), {"color": {"x": 1.0, "y": 0.5}}),
        (lambda t: t.color([0, 0, 1]), {"color": {"z": 1.0}}),
        (lambda t: t.color(), {"color": {}}),
        (lambda t: t.highlight((1, 0, 0)), {"highlight": {"x": 1.0}}),
        (lambda t: t.highlight((1, 0, 0, 0.5)), {"highlight": {"x": 1.0, "w": 0.5}}),
        (lambda t: t.highlight((1, 1)), {"highlight": {}}),
        (lambda t: t.highlight(), {"highlight": {}}),
        (lambda t: t.gradient(), {"gradient": [{}, {"x": 1.0, "y": 1.0, "z": 1.0}]}),
        (lambda t: t.gradient(color_list=[(0.5, 0, 0, 1)]), {"gradient": [{"x": 0.5}]}),
        (
            lambda t: t.gradient([(1, 0, 0)]).gradient([(0, 1, 0), (0, 0, 1)]),
            {"gradient": [{"y": 1.0}, {"z": 1.0}]},
        ),
        (lambda t: t.gradient([]), {}),
        (lambda t: t.font("roboto-mono-bold"), {"font": "roboto-mono-bold"}),
        (lambda t: t.font("no-such-font"), {"font": "no-such-font"}),
        (lambda t: t.font_size(0.25), {"font_size": 0.25}),
        (lambda t: t.prefix("$"), {"prefix": "$"}),
        (lambda t: t.postfix(""), {"postfix": ""}),
        (lambda t: t.precision(0), {"precision": 0}),
        (lambda t: t.chars_per_line(), {"chars_per_line": 20}),
        (lambda t: t.chars_per_line(50), {"chars_per_line": 50}),
        (lambda t: t.fixed(), {"fixed": "true"}),
        (lambda t: t.fixed(0), {"fixed": "false"}),
        (lambda t: t.billboard(), {"billboard": "true"}),
        (lambda t: t.billboard(""), {"billboard": "false"}),
        (lambda t: t.align(), {"align": ""}),
        (lambda t: t.align("center"), {"align": "center"}),
        (lambda t: t.valign("bottom"), {"valign": "bottom"}),
        (lambda t: t.valign(""), {"valign": ""}),
    ],
)
def test_setter_writes_its_field(recorder, call, sent):
    text = Text(recorder)
    assert call(text) is text
    text.update()
    assert payload(recorder) == sent


def test_unhandled_content_is_a_soft_failure(recorder, capsys):
    text = Text(recorder, "kept")
    assert text.text([1, 2]) is text
    assert Text(recorder, {"a": 1}).proto.WhichOneof("data") is None
    assert (
        capsys.readouterr().out
        == "Could not handle text with type list\nCould not handle text with type dict\n"
    )
    text.update()
    assert payload(recorder) == {"str_text": "kept"}


def test_soft_failure_still_auto_updates(recorder, capsys):
    text = Text(recorder).auto_update()
    text.text(None)
    assert capsys.readouterr().out == "Could not handle text with type NoneType\n"
    assert len(recorder.sent) == 2


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda t: t.align("middle"), ValueError, ALIGN_ERROR),
        (lambda t: t.align("Left"), ValueError, ALIGN_ERROR),
        (lambda t: t.align(None), ValueError, ALIGN_ERROR),
        (lambda t: t.align(1), TypeError, "Argument 'alignment' has incorrect type (expected str, got int)"),
        (
            lambda t: t.align(type("Label", (str,), {})("left")),
            TypeError,
            "Argument 'alignment' has incorrect type (expected str, got Label)",
        ),
        (lambda t: t.valign("center"), ValueError, VALIGN_ERROR),
        (lambda t: t.valign(None), ValueError, VALIGN_ERROR),
        (
            lambda t: t.valign(0.5),
            TypeError,
            "Argument 'alignment' has incorrect type (expected str, got float)",
        ),
        (lambda t: t.color((1, 0)), ValueError, None),
        (lambda t: t.color(1), TypeError, None),
        (lambda t: t.highlight(1), TypeError, None),
    ],
)
def test_refused_arguments_write_nothing(recorder, call, error, message):
    text = Text(recorder)
    with pytest.raises(error) as err:
        call(text)
    if message is not None:
        assert str(err.value) == message
    assert text.proto.WhichOneof("data") is None


def test_partial_writes_stay_after_a_refused_value(recorder):
    text = Text(recorder)
    with pytest.raises(TypeError):
        text.color((1, "g", 0))
    with pytest.raises(IndexError):
        text.gradient([(1, 0, 0), (1, 0)])
    with pytest.raises(TypeError):
        text.precision(2.5)
    text.update()
    assert payload(recorder) == {"color": {"x": 1.0}, "gradient": [{"x": 1.0}]}


def test_scale_is_hidden():
    text = Text(None)
    with pytest.raises(
        AttributeError, match=r"^'Text' has no attribute 'scale'\. Try 'font_size' instead\.$"
    ):
        text.scale(2, 2, 2)
    assert not hasattr(text, "scale")
    assert text.position(1, 2, 3) is text


def test_each_send_carries_only_what_changed(recorder):
    text = Text(recorder, "a").color().highlight().gradient().font("slab").font_size(1).prefix("<")
    text.postfix(">").precision(2).chars_per_line().fixed().billboard().align().valign()
    text.update()
    assert len(payload(recorder)) == 14  # str_text and every setter but num_text
    text.update()
    assert payload(recorder) == {}


def test_auto_update_sends_each_property_alone(recorder):
    text = Text(recorder).auto_update()
    text.font("slab").font_size(2)
    assert [MessageToDict(k.text) for k in recorder.sent[1:]] == [{"font": "slab"}, {"fontSize": 2.0}]


def test_derived_class_still_sends_text(recorder):
    class Caption(Text):
        pass

    Caption(recorder, "x").update()
    assert recorder.last.type == "Text"


def test_clone_shares_the_envelope(recorder):
    text = Text(recorder, "a").auto_update(False)
    twin = text.clone()
    assert twin is not text and twin.proto is text.proto
    assert twin.get_name() == text.get_name()
    twin.color((0, 1, 0))
    text.update()
    assert recorder.last.id == text.proto.id
    assert payload(recorder) == {"str_text": "a", "color": {"y": 1.0}}
    assert twin.copy is text.copy or twin.copy is None
    twin.update()
    assert payload(recorder) == {}


@pytest.fixture
def context(recorder):
    made = object.__new__(Context)
    made.socket = recorder
    made.objects = {}
    return made


@pytest.mark.parametrize("args, sent", [((), None), (("",), None), (("hi",), {"str_text": "hi"})])
def test_context_factory_builds_an_unsent_text(recorder, context, args, sent):
    made = context.text(*args)
    assert isinstance(made, Text) and made.socket is recorder and recorder.sent == []
    assert made.font("roboto-mono").billboard().color((0.5, 0.5, 0.5)).chars_per_line(50) is made
    made.update()
    expected = {
        "font": "roboto-mono",
        "billboard": "true",
        "color": {"x": 0.5, "y": 0.5, "z": 0.5},
        "chars_per_line": 50,
    }
    assert payload(recorder) == {**(sent or {}), **expected}


Point = namedtuple("Point", "x y z")


def test_position_accepts_any_numbers(recorder):
    Text(recorder, "p").position(*Point(1, 2, 3)).update()
    assert recorder.last.transformation["position"].z == 3
