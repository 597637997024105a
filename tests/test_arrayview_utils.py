import io

import numpy as np
import pytest

from kovix.arrayview_utils import Bytes, grid, np_to_binary


class Item:
    def __init__(self, log, index, auto=False):
        self.log, self.index, self.auto = log, index, auto
        self.pos = None

    def position(self, x, y, z):
        self.pos = (x, y, z)
        self.log.append(("position", self.index))
        if self.auto:
            self.update()
        return self

    def update(self):
        self.log.append(("update", self.index))
        return self


def make(n, **kw):
    log = []
    return log, [Item(log, i, **kw) for i in range(n)]


@pytest.mark.parametrize(
    "n, kwargs, expected",
    [
        (7, {}, [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, -1, 0), (1, -1, 0), (2, -1, 0), (0, -2, 0)]),
        (
            7,
            {"reverse_y": False},
            [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0), (0, 2, 0)],
        ),
        (
            4,
            {"cell_height": 2, "cell_width": 0.5, "num_columns": 2, "origin": (1, 1, 5)},
            [(1, 1, 5), (1.5, 1, 5), (1, -1, 5), (1.5, -1, 5)],
        ),
        (4, {"num_columns": -2}, [(0, 0, 0), (1, 0, 0), (0, -1, 0), (1, -1, 0)]),
        (4, {"num_columns": 2.9}, [(0, 0, 0), (1, 0, 0), (0, -1, 0), (1, -1, 0)]),
        (2, {"origin": [3, 4, 5]}, [(3, 4, 5), (4, 4, 5)]),
    ],
)
def test_grid_positions(n, kwargs, expected):
    log, items = make(n)
    assert grid(items, **kwargs) is None
    assert [i.pos for i in items] == expected
    assert log == [step for i in range(n) for step in (("position", i), ("update", i))]


def test_grid_positional_order_is_height_then_width():
    _, items = make(2)
    grid(items, 10, 1, 1)
    assert [i.pos for i in items] == [(0, 0, 0), (0, -10, 0)]


def test_grid_without_items_does_nothing_every_time():
    assert grid() is None
    assert grid() is None


def test_grid_without_update_and_with_auto_update():
    log, items = make(3)
    grid(items, do_update=False)
    assert all(step[0] == "position" for step in log)
    log, items = make(1, auto=True)
    grid(items)
    assert log == [("position", 0), ("update", 0), ("update", 0)]


@pytest.mark.parametrize("columns", [0, 0.5, -0.9, False])
def test_grid_refuses_zero_columns_before_touching_items(columns):
    log, items = make(3)
    with pytest.raises(Exception, match="^Parameter `num_columns` needs to be a positive non-zero integer$"):
        grid(items, num_columns=columns)
    assert log == []


@pytest.mark.parametrize("columns, error", [("x", ValueError), (None, TypeError)])
def test_grid_passes_conversion_errors(columns, error):
    with pytest.raises(error):
        grid(make(1)[1], num_columns=columns)


def test_grid_short_origin_fails_before_first_position():
    log, items = make(2)
    with pytest.raises(IndexError):
        grid(items, origin=(0, 0))
    assert log == []
    grid([], origin=())


def test_grid_stops_at_a_failing_item():
    log, items = make(3)
    items[1].update = None
    with pytest.raises(TypeError):
        grid(items)
    assert items[0].pos == (0, 0, 0) and items[2].pos is None


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.float32).reshape(2, 3),
        np.zeros((0,), dtype=np.int16),
        np.array(3.5),
        np.asfortranarray(np.arange(12, dtype=np.int64).reshape(3, 4)),
        np.arange(20, dtype=np.uint8).reshape(4, 5)[::2, 1:],
        [[1, 2], [3, 4]],
        np.arange(5, dtype=">f8"),
        np.array([True, False]),
        np.array([(1, 2.5), (3, 4.5)], dtype=[("a", "<i4"), ("b", ">f4")]),
        np.array(["ab", "c"], dtype="U2"),
        np.array(["2024-01-02"], dtype="datetime64[D]"),
        np.arange(4, dtype=np.complex64).reshape(2, 2).T,
        np.rec.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")]),
    ],
)
def test_np_to_binary_round_trip(array):
    stream = np_to_binary(array)
    assert stream.tell() == 0
    expected = io.BytesIO()
    np.save(expected, array, allow_pickle=False)
    assert stream.getvalue() == expected.getvalue()
    back = np.load(stream, allow_pickle=False)
    assert back.dtype == np.asarray(array).dtype and np.array_equal(back, array)


def test_np_to_binary_refuses_objects():
    with pytest.raises(ValueError):
        np_to_binary(np.array([object(), 1], dtype=object))


def test_bytes_length_is_content_size():
    data = Bytes(b"0123456789")
    assert len(data) == 10
    data.read()
    assert len(data) == 10
    data.write(b"ab")
    assert len(data) == 12
