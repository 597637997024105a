import numpy as np
import pytest

from kovix.render.dial import Dial


def sent_fields(recorder):
    dial = recorder.last.dial
    return {f: getattr(dial, f) for f in ("max_value", "current_value") if dial.HasField(f)}


def test_payload_appears_from_the_second_send(recorder):
    dial = Dial(recorder)
    dial.update()
    assert recorder.last.type == "Dial" and recorder.last.WhichOneof("data") is None
    dial.update()
    assert recorder.last.WhichOneof("data") == "dial" and sent_fields(recorder) == {}


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda d: d.set_max(100).set_indicator_value(42), {"max_value": 100.0, "current_value": 42.0}),
        (lambda d: d.set_max(10).set_max(20), {"max_value": 20.0}),
        (lambda d: d.set_max(True), {"max_value": 1.0}),
        (lambda d: d.set_max(2.7), {"max_value": float(np.float32(2.7))}),
        (lambda d: d.set_indicator_value(current_value=np.float64(0.5)), {"current_value": 0.5}),
        # zero is sent, not dropped
        (lambda d: d.set_indicator_value(0), {"current_value": 0.0}),
        (lambda d: d.set_max(0).set_indicator_value(-1), {"max_value": 0.0, "current_value": -1.0}),
    ],
)
def test_setters(recorder, call, sent):
    dial = Dial(recorder)
    assert call(dial) is dial
    dial.update()
    assert sent_fields(recorder) == sent
    dial.update()
    assert sent_fields(recorder) == {}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.set_max("100"), "Argument 'max_value' has incorrect type (expected float, got str)"),
        (lambda d: d.set_max(), "Argument 'max_value' has incorrect type (expected float, got NoneType)"),
        (
            lambda d: d.set_indicator_value([1]),
            "Argument 'current_value' has incorrect type (expected float, got list)",
        ),
    ],
)
def test_non_numbers_are_refused(recorder, call, message):
    dial = Dial(recorder).set_max(5)
    with pytest.raises(TypeError) as err:
        call(dial)
    assert str(err.value) == message
    dial.update()
    assert sent_fields(recorder) == {"max_value": 5.0}


def test_auto_update_sends_each_value_alone(recorder):
    dial = Dial(recorder).auto_update()
    dial.set_max(10).set_indicator_value(3)
    sent = [[field.name for field, _ in m.dial.ListFields()] for m in recorder.sent[1:]]
    assert sent == [["max_value"], ["current_value"]]


def test_clone_shares_the_envelope(recorder):
    dial = Dial(recorder)
    twin = dial.clone()
    assert twin.proto is dial.proto and twin.get_name() == dial.get_name()
    twin.set_max(8)
    dial.update()
    assert recorder.last.id == dial.proto.id and sent_fields(recorder) == {"max_value": 8.0}
    assert twin.copy is None  # the copy was taken before the first send
    twin.update()
    assert sent_fields(recorder) == {}
