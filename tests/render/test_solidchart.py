import numpy as np
import pytest

from kovix.render.metric import Metric
from kovix.render.solidchart import SolidChart


def coords(envelope):
    p = envelope.solidchart
    return list(p.points_X), list(p.points_Y), list(p.points_Z)


def test_grid_is_transposed_point_by_point(recorder):
    rows, cols = 2, 3
    grid = np.arange(rows * cols * 4, dtype=float).reshape(rows, cols, 4)  # fourth coordinate is ignored
    SolidChart(recorder).set_3Dpoints(grid).update()
    xs, ys, zs = coords(recorder.last)
    assert len(xs) == len(ys) == len(zs) == rows * cols
    for k in range(rows * cols):
        point = grid[k % rows, k // rows]
        assert (xs[k], ys[k], zs[k]) == (point[0], point[2], point[1])
    # the data series converts arrays by the same rule
    m = Metric().set_3Dpoints(grid)
    assert (m.points_X, m.points_Y, m.points_Z) == (xs, ys, zs)


@pytest.mark.parametrize(
    "points, expected",
    [
        (np.array([[1, 2, 3], [4, 5, 6]]), ([1, 4], [3, 6], [2, 5])),
        (np.array([1, 2, 3]), ([1], [3], [2])),
    ],
    ids=["n-by-3", "single-point"],
)
def test_set_3Dpoints(recorder, points, expected):
    SolidChart(recorder).set_3Dpoints(points).update()
    assert coords(recorder.last) == expected
    assert recorder.last.solidchart.append is False


def test_set_3Dpoints_refusal_writes_nothing(recorder):
    chart = SolidChart(recorder, x=[7], y=[8], z=[9])
    with pytest.raises(IndexError):
        chart.set_3Dpoints(np.zeros((5, 2)), True)
    chart.update()
    assert coords(recorder.last) == ([7], [8], [9]) and recorder.last.solidchart.append is False


def test_none_points_change_nothing(recorder):
    chart = SolidChart(recorder)
    assert chart.set_3Dpoints(None, True) is chart
    chart.update()
    assert recorder.last.WhichOneof("data") is None


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, None),
        ({"x": [1], "y": [2], "z": [3]}, ([1], [2], [3])),
        ({"points": np.array([[1, 2, 3]]), "x": [9]}, ([1], [3], [2])),
        ({"y": [2]}, None),
    ],
    ids=["bare", "axes-kept", "points-win", "no-x"],
)
def test_constructor(recorder, kwargs, expected):
    SolidChart(recorder, **kwargs).update()
    sent = recorder.last
    assert sent.type == "SolidChart"
    assert (coords(sent) if sent.HasField("solidchart") else None) == expected


def test_constructor_without_lengths_fails(recorder):
    with pytest.raises(TypeError):
        SolidChart(recorder, points=None)


def test_points_travel_once_and_flags_stand(recorder):
    chart = SolidChart(recorder).as_surface(True).wireframe()
    chart.set_points([1, 2], [3], [4, 5, 6], True)
    chart.update().update()
    first, second = recorder.sent
    assert coords(first) == ([1, 2], [3], [4, 5, 6]) and first.solidchart.append is True
    assert coords(second) == ([], [], []) and second.solidchart.append is False
    assert [(s.solidchart.as_surface, s.solidchart.wireframe) for s in recorder.sent] == [(True, True)] * 2


def test_bare_as_surface_switches_it_off(recorder):
    chart = SolidChart(recorder).as_surface(True).as_surface()
    assert chart.proto.solidchart.as_surface is False


def test_auto_update_sends_each_setter(recorder):
    chart = SolidChart(recorder).auto_update()
    assert chart.set_points([1], [2], [3]) is chart
    assert len(recorder.sent) == 2 and coords(recorder.last) == ([1], [2], [3])


def test_clone_shares_the_envelope(recorder):
    chart = SolidChart(recorder)
    twin = chart.clone()
    twin.set_points([1], [2], [3])
    chart.update()
    assert twin is not chart and twin.proto is chart.proto and twin.name == chart.name
    assert coords(recorder.last) == ([1], [2], [3])
