import numpy as np
import pytest

from kovix.render.oldchart import OldChart

STANDING = {
    "as_bar_graph": ("bar_graph", True),
    "color_floor": ("color_floor", True),
    "add_border": ("add_border", True),
    "filled": ("filled", True),
    "compress": ("compress", True),
    "wireframe": ("wireframe", True),
}


def test_bare_old_chart_sends_no_payload(recorder):
    chart = OldChart(recorder, None, 5.0, 7.0)
    chart.update().update()
    assert [s.WhichOneof("data") for s in recorder.sent] == [None, None]
    assert recorder.last.type == "OldChart"


@pytest.mark.parametrize(
    "args, points, append",
    [
        (([1, 2, 3],), [1, 2, 3], False),
        (([], True), [], True),
        ((np.array([0.5, 1.5]),), [0.5, 1.5], False),
        ((None, True), None, None),
    ],
)
def test_points_travel_once_with_append(recorder, args, points, append):
    chart = OldChart(recorder, [9])
    chart.update()
    chart.points(*args)
    chart.update().update()
    first, second = recorder.sent[1:]
    assert list(first.oldchart.points) == (points or [])
    assert (first.oldchart.append.value if first.oldchart.HasField("append") else None) == append
    assert list(second.oldchart.points) == [] and not second.oldchart.HasField("append")


def test_constructor_points(recorder):
    OldChart(recorder, [1, 2]).update()
    assert list(recorder.last.oldchart.points) == [1.0, 2.0]
    assert recorder.last.oldchart.HasField("append") and recorder.last.oldchart.append.value is False


@pytest.mark.parametrize("setter", list(STANDING))
@pytest.mark.parametrize("arg, value", [((), True), ((False,), False)])
def test_boolean_setters_stand(recorder, setter, arg, value):
    chart = OldChart(recorder)
    getattr(chart, setter)(*arg)
    chart.update().update()
    field = STANDING[setter][0]
    assert [getattr(s.oldchart, field) for s in recorder.sent] == [value, value]


def test_smooth_and_colour_go_out_once(recorder):
    chart = OldChart(recorder).smooth().color(2, -1, 0.5)
    chart.update().update()
    first, second = recorder.sent
    assert first.oldchart.smooth is True and second.oldchart.smooth is False
    assert (first.oldchart.color.x, first.oldchart.color.y, first.oldchart.color.z) == (2.0, -1.0, 0.5)
    assert not second.oldchart.HasField("color")
    chart.color().update()
    assert recorder.last.oldchart.HasField("color")
    assert (recorder.last.oldchart.color.x, recorder.last.oldchart.color.y) == (0.0, 0.0)


@pytest.mark.parametrize(
    "args, flag, size",
    [
        ((0, 5), True, (3, 3)),
        ((4, 6, False), False, (4, 6)),
        ((4, None), True, (3, 3)),
        ((7, 8), True, (7, 8)),
    ],
)
def test_heightmap(recorder, args, flag, size):
    chart = OldChart(recorder).heightmap(3, 3)
    chart.heightmap(*args).update()
    p = recorder.last.oldchart
    assert (p.heightmap, (p.heightmap_width, p.heightmap_length)) == (flag, size)


def test_labels_accumulate_and_stand(recorder):
    chart = OldChart(recorder).set_labels_with_indices({"a": 1})
    chart.update()
    chart.set_labels_with_indices({"b": 2, "a": 3}).update().update()
    assert dict(recorder.sent[0].oldchart.labels_with_indices) == {"a": 1}
    assert [dict(s.oldchart.labels_with_indices) for s in recorder.sent[1:]] == [{"a": 3, "b": 2}] * 2


def test_dimensions_stand(recorder):
    chart = OldChart(recorder, None, 5.0, 7.0)
    assert (chart.proto.oldchart.domain, chart.proto.oldchart.range) == (0.0, 0.0)
    chart.dimensions(5.0, 7.0).update().update()
    assert [(s.oldchart.domain, s.oldchart.range) for s in recorder.sent] == [(5.0, 7.0)] * 2


@pytest.mark.parametrize(
    "call, kept",
    [
        (lambda c: c.dimensions(5.0), set()),
        (lambda c: c.set_labels_with_indices(), set()),
        (lambda c: c.color(1, "x"), {"color"}),
        (lambda c: c.points([1, "x"]), {"points"}),
        (lambda c: c.smooth("yes"), set()),
    ],
    ids=["missing-arg", "no-mapping", "bad-green", "bad-point", "text-flag"],
)
def test_refused_values_send_nothing(recorder, call, kept):
    chart = OldChart(recorder).auto_update()
    recorder.sent.clear()
    with pytest.raises(TypeError):
        call(chart)
    assert recorder.sent == []
    assert {f.name for f, _ in chart.proto.oldchart.ListFields()} <= kept


def test_auto_update_sends_each_setter(recorder):
    chart = OldChart(recorder).auto_update()
    assert chart.filled() is chart
    assert len(recorder.sent) == 2 and recorder.last.oldchart.filled is True


def test_clone_shares_the_envelope(recorder):
    chart = OldChart(recorder)
    twin = chart.clone()
    twin.smooth()
    chart.update()
    assert twin is not chart and twin.proto is chart.proto and twin.name == chart.name
    assert recorder.last.oldchart.smooth is True
