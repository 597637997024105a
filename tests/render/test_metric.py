import numpy as np
import pytest

from kovix.render.chart import Chart
from kovix.render.metric import Metric


def series(m):
    return m.points_X, m.points_Y, m.points_Z


def test_fresh_metric():
    m = Metric()
    assert series(m) == ([], [], [])
    assert (m.label, m.attributes, m.has_color, m._needs_update) == ("", [], False, True)
    assert not any(hasattr(m, c) for c in "rgb")


OPERATIONS = [
    ("init_values", ()),
    ("set_values", ()),
    ("set_3Dpoints", (None,)),
    ("append_values", ()),
    ("set_label", ("loss",)),
    ("set_attribute", ()),
    ("set_color", ()),
]


@pytest.mark.parametrize("name, args", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_every_operation_returns_the_metric_and_raises_the_flag(name, args):
    m = Metric(x=[1], y=[2], z=[3])
    m._needs_update = False
    assert getattr(m, name)(*args) is m
    assert m._needs_update is True


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ([1, 2], [3], [4])),
        ({"x": []}, ([], [3], [4])),
        ({"x": (9,), "z": [0, 0]}, ([9], [3], [0, 0])),
        ({"y": np.array([5.0, 6.0])}, ([1, 2], [5.0, 6.0], [4])),
        ({"z": 5}, ([1, 2], [3], 5)),
    ],
)
def test_set_values_replaces_given_series_only(kwargs, expected):
    m = Metric(x=[1, 2], y=[3], z=[4])
    assert series(m.set_values(**kwargs)) == expected


def test_append_values():
    m = Metric().set_values(x=[1, 2]).append_values(x=[3], z=[7])
    assert series(m) == ([1, 2, 3], [], [7])


def test_append_values_leaves_the_callers_lists_alone():
    xs = [1, 2]
    m = Metric(x=xs)
    m.append_values(x=[3])
    other = Metric().set_values(y=xs)
    other.append_values(y=[4])
    assert xs == [1, 2]
    assert m.points_X == [1, 2, 3] and other.points_Y == [1, 2, 4]


def test_numpy_series_are_appended_not_added():
    m = Metric(x=np.array([1.0, 2.0]))
    m.append_values(x=np.array([10.0, 20.0]))
    m.append_values(x=np.array([30.0]))
    assert m.points_X == [1.0, 2.0, 10.0, 20.0, 30.0]


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.set_values(x=[1, 2], y=np.zeros((2, 2))),
        lambda m: m.append_values(y=[[1.0, 2.0], [3.0, 4.0]]),
        lambda m: m.set_values(y=np.zeros((3, 1))),
        lambda m: Chart(None).metric(x=[1, 2], y=np.ones((2, 3))),
    ],
    ids=["set-array", "append-nested-list", "column-vector", "chart-metric"],
)
def test_two_dimensional_series_are_refused_when_given(call):
    m = Metric(x=[7], y=[8])
    m._needs_update = False
    with pytest.raises(ValueError, match=r"^(x|y): a series takes one number per point"):
        call(m)
    assert series(m) == ([7], [8], []) and m._needs_update is False


def test_failed_append_keeps_earlier_series_and_the_flag():
    m = Metric()
    m._needs_update = False
    with pytest.raises(TypeError):
        m.append_values(x=[1], y=5)
    assert m.points_X == [1]
    assert m._needs_update is False


def test_tag_lists_are_not_shared():
    a, b = Metric(), Metric()
    a.set_attribute(["smooth"])
    tags = ["filled"]
    c = Metric(attributes=tags)
    c.set_attribute(["points"])
    assert (a.attributes, b.attributes, Metric().attributes, tags) == (["smooth"], [], [], ["filled"])


@pytest.mark.parametrize(
    "clear, expected",
    [(True, ["points"]), (False, ["smooth", "filled", "points"]), (1, ["smooth", "filled", "points"])],
)
def test_set_attribute(clear, expected):
    m = Metric().set_attribute(["smooth"]).set_attribute(["filled"])
    assert m.set_attribute(["points"], clear_attributes=clear).attributes == expected


@pytest.mark.parametrize(
    "args, rgb",
    [((1,), (1, 0.0, 0.0)), ((None, 0.5), (0.0, 0.5, 0.0)), ((0, 0, 0), (0, 0, 0)), ((2, -1, 3), (2, -1, 3))],
)
def test_set_color_chooses_a_colour(args, rgb):
    m = Metric().set_color(*args)
    assert m.has_color is True
    assert (m.r, m.g, m.b) == rgb


def test_random_colour_keeps_the_old_components():
    m = Metric().set_color(1).set_color()
    assert m.has_color is False
    assert (m.r, m.g, m.b) == (1, 0.0, 0.0)


def test_set_3Dpoints_swaps_second_and_third_coordinates():
    m = Metric().set_3Dpoints(np.array([[1, 2, 3], [4, 5, 6]]))
    assert series(m) == ([1, 4], [3, 6], [2, 5])
    assert all(type(v) is int for v in m.points_X)


def test_set_3Dpoints_on_a_grid_runs_the_first_index_fastest():
    grid = np.arange(2 * 2 * 3).reshape(2, 2, 3)  # p[r][c] = grid[r, c]
    m = Metric().set_3Dpoints(grid)
    order = [grid[0, 0], grid[1, 0], grid[0, 1], grid[1, 1]]
    assert m.points_X == [p[0] for p in order]
    assert m.points_Y == [p[2] for p in order]
    assert m.points_Z == [p[1] for p in order]


def test_set_3Dpoints_refusal_changes_nothing():
    m = Metric(x=[1], y=[2], z=[3])
    m._needs_update = False
    with pytest.raises(IndexError):
        m.set_3Dpoints(np.zeros((5, 2)))
    assert series(m) == ([1], [2], [3])
    assert m._needs_update is False


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.tolist(),
        pytest.param(lambda a: __import__("torch").tensor(a, requires_grad=True), marks=pytest.mark.heavy),
    ],
    ids=["nested-list", "torch-grad-tensor"],
)
def test_set_3Dpoints_converts_lists_and_tensors(make):
    points = np.arange(12.0).reshape(4, 3)
    assert series(Metric().set_3Dpoints(make(points))) == series(Metric().set_3Dpoints(points))
