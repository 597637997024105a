import pytest

from kovix.render.pieplot import PiePlot


def labels(recorder):
    return dict(recorder.last.pie.pielabels)


def test_payload_appears_from_the_second_send(recorder):
    pie = PiePlot(recorder)
    pie.update()
    assert recorder.last.type == "PiePlot" and recorder.last.WhichOneof("data") is None
    pie.update()
    assert recorder.last.WhichOneof("data") == "pie" and labels(recorder) == {}


def test_labels_merge_until_a_send(recorder):
    pie = PiePlot(recorder)
    assert pie.pielabels({"a": 1, "b": 2}).pielabels(pielabels={"b": 5, "c": 3}) is pie
    pie.update()
    assert labels(recorder) == {"a": 1.0, "b": 5.0, "c": 3.0}
    pie.pielabels({"d": 0.5}).update()
    assert labels(recorder) == {"d": 0.5}


def test_empty_mapping_changes_nothing_but_still_auto_updates(recorder):
    pie = PiePlot(recorder)
    assert pie.pielabels({}) is pie
    assert pie.proto.WhichOneof("data") is None
    pie.auto_update()
    pie.pielabels({})
    assert len(recorder.sent) == 2


@pytest.mark.parametrize(
    "value, kept",
    [
        ({"a": 1, "b": "x"}, {"a": 1.0}),
        ({"a": 1, 2: 3}, {"a": 1.0}),
        ({"b": None}, {}),
        (["a", "b"], {}),
        ("ab", {}),
        (None, {}),
    ],
)
def test_refused_entries(recorder, value, kept):
    pie = PiePlot(recorder)
    with pytest.raises(TypeError, match="pielabels"):
        pie.pielabels(value)
    # entries before the refused one stay; a refused one leaves no trace
    assert dict(pie.proto.pie.pielabels) == kept
    assert pie.proto.HasField("pie") is bool(kept)


def test_clone_shares_the_envelope(recorder):
    pie = PiePlot(recorder)
    twin = pie.clone()
    twin.pielabels({"x": 1})
    pie.update()
    assert recorder.last.id == pie.proto.id and labels(recorder) == {"x": 1.0}
    assert twin.get_name() == pie.get_name()
    twin.update()
    assert labels(recorder) == {}
