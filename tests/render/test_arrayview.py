import io
import os
import pathlib

import numpy as np
import pytest

from kovix.proto import kobj_pb2
from kovix.render.arrayview import ArrayView


def arrays(envelope):
    return [np.load(io.BytesIO(b), allow_pickle=False) for b in envelope.arrayview.np_array]


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


def test_visualize_is_true_on_the_first_send_only(recorder):
    view = ArrayView(recorder)
    view.update().update()
    first, second = recorder.sent
    assert first.type == "ArrayView" and first.WhichOneof("data") == "arrayview"
    assert (first.arrayview.visualize, second.arrayview.visualize) == (True, False)
    assert list(first.arrayview.np_array) == [] and list(first.filepath) == []


BASE = np.arange(24, dtype=np.float32).reshape(4, 6)


@pytest.mark.parametrize(
    "array",
    [
        BASE,
        BASE[::2, ::3],
        BASE.T,
        np.asfortranarray(BASE.astype(np.int16)),
        np.array(7, dtype=np.uint8),
        np.float64(2.5),
        np.zeros((0, 3), dtype=np.complex64),
        np.array([True, False]),
        np.array(["ab", "c"]),
    ],
    ids=["2d", "strided", "transposed", "fortran-int16", "0d", "numpy-scalar", "empty", "bool", "unicode"],
)
def test_npy_round_trip_keeps_dtype_shape_and_values(recorder, array):
    ArrayView(recorder).update(array)
    (back,) = arrays(recorder.last)
    expected = np.asarray(array)
    assert back.dtype == expected.dtype and back.shape == expected.shape
    np.testing.assert_array_equal(back, expected)


@pytest.mark.parametrize(
    "data",
    [
        [np.ones(2), [1, 2], np.zeros(3)],
        [[1, 2], [3, 4]],
        5,
        "abc",
        np.ma.array([1, 2]),
        [[np.ones(1)]],
    ],
    ids=["mixed-list", "nested-numbers", "number", "text", "masked", "nested-array"],
)
def test_what_is_not_an_array_is_refused_before_anything_is_added(recorder, data):
    view = ArrayView(recorder, np.ones(1))
    with pytest.raises(TypeError, match="data: expected a NumPy array"):
        view.update(data)
    assert recorder.sent == []
    view.update()
    assert len(recorder.last.arrayview.np_array) == 1


@pytest.mark.parametrize(
    "make",
    [
        lambda a: (a,),
        pytest.param(lambda a: __import__("torch").tensor(a, requires_grad=True), marks=pytest.mark.heavy),
        pytest.param(lambda a: [__import__("torch").tensor(a), a], marks=pytest.mark.heavy),
    ],
    ids=["tuple", "torch-grad-tensor", "list-with-tensor"],
)
def test_arrays_and_tensors_are_sent(recorder, make):
    data = make(np.arange(6.0).reshape(2, 3))
    ArrayView(recorder).update(data)
    for back in arrays(recorder.last):
        np.testing.assert_array_equal(back, np.arange(6.0).reshape(2, 3))
    assert len(arrays(recorder.last)) == (len(data) if isinstance(data, (list, tuple)) else 1)


def test_arrays_accumulate_in_call_order_and_are_taken_at_the_call(recorder):
    a, b = np.array([1]), np.array([2])
    view = ArrayView(recorder, a)
    a[0] = 99
    view._data(b)
    view.update(np.array([3]))
    assert [x.tolist() for x in arrays(recorder.last)] == [[1], [2], [3]]
    view.update()
    assert arrays(recorder.last) == []


def test_path_wins_over_data(recorder, home):
    ArrayView(recorder, np.ones(1), "x.npy").update()
    view = ArrayView(recorder)
    view.update(np.ones(1), "data/a.npy")
    for sent in recorder.sent:
        assert list(sent.arrayview.np_array) == []
    assert [list(s.filepath) for s in recorder.sent] == [[f"{home}/x.npy"], [f"{home}/data/a.npy"]]


@pytest.mark.parametrize(
    "paths, expected",
    [
        (["a.npy", "b.npz", 3], ["{h}/a.npy", "{h}/b.npz"]),
        (("./d/../e.npy",), ["{h}/e.npy"]),
        ("/abs//f.npy", ["/abs/f.npy"]),
        (b"raw.npy", []),
        (pathlib.Path("a.npy"), []),
    ],
)
def test_paths_are_absolute(recorder, home, paths, expected):
    ArrayView(recorder).update(filepath=paths)
    assert list(recorder.last.filepath) == [e.format(h=home) for e in expected]


def test_object_array_refused_after_earlier_arrays(recorder):
    view = ArrayView(recorder)
    with pytest.raises(ValueError):
        view.update([np.ones(1), np.array([{}], dtype=object), np.zeros(1)])
    assert recorder.sent == []
    view.update()
    assert [x.tolist() for x in arrays(recorder.last)] == [[1.0]]


def test_flags(recorder):
    view = ArrayView(recorder).read_as_1d_data(True).visualize(False)
    view.update()
    view.visualize()
    view.update().update()
    assert [(s.arrayview.read_as_1d, s.arrayview.visualize) for s in recorder.sent] == [
        (True, False),
        (True, True),
        (True, False),
    ]


def test_auto_update_goes_through_update(recorder):
    view = ArrayView(recorder).auto_update()
    assert len(recorder.sent) == 1
    assert view.visualize(True) is view
    assert len(recorder.sent) == 2 and recorder.last.arrayview.visualize is True


def test_update_and_delete(recorder):
    view = ArrayView(recorder)
    assert view.update() is view
    with pytest.raises(TypeError):
        view.update(debug=True)
    assert view.delete() is None
    assert recorder.last.opcode == kobj_pb2.REMOVE and len(recorder.sent) == 2


def test_envelope_stays_absolute_after_chdir(recorder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    view = ArrayView(recorder, filepath="a.npy")
    monkeypatch.chdir(os.path.dirname(tmp_path))
    view.update()
    assert list(recorder.last.filepath) == [str(tmp_path / "a.npy")]


class RawLink:
    """Keeps the bytes the link would send."""

    def __init__(self, fail: bool = False) -> None:
        self.sent: list[bytes] = []
        self.fail = fail

    def add_to_q(self, message, debug):
        if self.fail:
            raise ConnectionError("engine gone")
        self.sent.append(message.SerializeToString())


@pytest.mark.parametrize(
    "data",
    [BASE, [BASE, BASE[::2, ::3], np.asfortranarray(BASE)], np.array(["a", "bc"])],
    ids=["one", "several", "text"],
)
def test_wire_bytes_decode_to_the_envelope_with_its_arrays(data):
    link = RawLink()
    view = ArrayView(link).read_as_1d_data(True).position(1, 2, 3)
    expected = kobj_pb2.Kobj()
    expected.CopyFrom(view.proto)
    items = data if isinstance(data, list) else [data]
    for item in items:
        if isinstance(item, np.ndarray):
            buffer = io.BytesIO()
            np.save(buffer, item, allow_pickle=False)
            expected.arrayview.np_array.append(buffer.getvalue())
    view.update(data)
    assert kobj_pb2.Kobj.FromString(link.sent[-1]) == expected
    assert view.copy == expected
    view.update()
    assert list(kobj_pb2.Kobj.FromString(link.sent[-1]).arrayview.np_array) == []


@pytest.mark.parametrize("how", ["constructor", "failed send"])
def test_arrays_waiting_for_a_send_do_not_follow_later_changes(how):
    link = RawLink(fail=how == "failed send")
    data = BASE.copy()
    if how == "constructor":
        view = ArrayView(link, data)
    else:
        view = ArrayView(link)
        with pytest.raises(ConnectionError):
            view.update(data)
        link.fail = False
    data[:] = -1
    view.update()
    (sent,) = arrays(kobj_pb2.Kobj.FromString(link.sent[-1]))
    assert np.array_equal(sent, BASE)
