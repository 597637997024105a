from __future__ import annotations

import importlib
from typing import Any

import numpy as np
import pytest

viz = importlib.import_module("kovix.KovixViz")

VIEWS = [viz.TorchViz, viz.OnnxViz, viz.KerasViz]
PLACEMENT = [("image", "position", (-10.0, 2.5, 0.0), {}), ("image", "scale", (0.25, 0.25, 0.0), {})]


class Journal(list):
    def note(self, who: str, what: str, *args: Any, **kwargs: Any) -> None:
        self.append((who, what, args, kwargs))

    def calls(self, who: str) -> list[str]:
        return [what for name, what, _, _ in self if name == who]


class FakeTensor:
    """What the views need of a Torch tensor: indexing, detach, cpu, numpy."""

    def __init__(self, array: np.ndarray) -> None:
        self.array = array

    def __getitem__(self, index: Any) -> FakeTensor:
        return FakeTensor(self.array[index])

    def detach(self) -> FakeTensor:
        return self

    def cpu(self) -> FakeTensor:
        return self

    def numpy(self) -> np.ndarray:
        return self.array


class FakeImage:
    def __init__(self, journal: Journal) -> None:
        self.journal = journal

    def position(self, *xyz: float) -> FakeImage:
        self.journal.note("image", "position", *xyz)
        return self

    def scale(self, *xyz: float) -> FakeImage:
        self.journal.note("image", "scale", *xyz)
        return self

    def update(self, **kwargs: Any) -> FakeImage:
        self.journal.note("image", "update", **kwargs)
        return self


class FakeModel:
    def __init__(self, journal: Journal) -> None:
        self.journal = journal
        self.failures: list[BaseException] = []  # raised by the next sends, one each

    def _chain(self, what: str, *args: Any, **kwargs: Any) -> FakeModel:
        self.journal.note("model", what, *args, **kwargs)
        return self

    def torch(self, *args: Any, **kwargs: Any) -> FakeModel:
        return self._chain("torch", *args, **kwargs)

    def onnx(self, *args: Any, **kwargs: Any) -> FakeModel:
        return self._chain("onnx", *args, **kwargs)

    def keras(self, *args: Any, **kwargs: Any) -> FakeModel:
        return self._chain("keras", *args, **kwargs)

    def inputs(self, value: Any) -> FakeModel:
        return self._chain("inputs", value)

    def _send(self, what: str) -> FakeModel:
        self.journal.note("model", what)
        if self.failures:
            raise self.failures.pop(0)
        return self

    def update(self) -> FakeModel:
        return self._send("update")

    def debug(self) -> FakeModel:
        return self._send("debug")


class FakeContext:
    journal: Journal
    fail_on: str | None = None

    def __init__(self) -> None:
        self.journal.note("context", "init")

    def _step(self, what: str) -> None:
        self.journal.note("context", what)
        if what == self.fail_on:
            raise RuntimeError(f"{what} failed")

    def image(self) -> FakeImage:
        self._step("image")
        return FakeImage(self.journal)

    def model(self) -> FakeModel:
        self._step("model")
        return FakeModel(self.journal)

    def wipe_scene(self) -> None:
        self._step("wipe_scene")


@pytest.fixture
def journal(monkeypatch) -> Journal:
    journal = Journal()
    context_class = type("Context", (FakeContext,), {"journal": journal})
    monkeypatch.setattr(viz.kvx, "Context", context_class)
    monkeypatch.setattr(viz.time, "sleep", lambda seconds: journal.note("time", "sleep", seconds))
    return journal


@pytest.fixture
def remapped(monkeypatch) -> list[np.ndarray]:
    seen: list[np.ndarray] = []

    def remap(array: np.ndarray) -> str:
        seen.append(array)
        return f"pixels{len(seen)}"

    monkeypatch.setattr(viz.kutils, "remap", remap)
    return seen


def made(view_class, journal: Journal):
    view = view_class()
    journal.clear()
    return view


@pytest.mark.parametrize("view_class", VIEWS)
def test_construction(journal, view_class):
    view = view_class()

    assert journal == [
        ("context", "init", (), {}),
        ("context", "image", (), {}),
        *PLACEMENT,
        ("context", "model", (), {}),
        ("context", "wipe_scene", (), {}),
    ]
    assert isinstance(view.context, FakeContext)
    assert isinstance(view.iimage, FakeImage) and isinstance(view.vmodel, FakeModel)


@pytest.mark.parametrize(("step", "wiped"), [("image", False), ("model", False), ("wipe_scene", True)])
def test_failed_construction_stops_at_the_step(journal, monkeypatch, step, wiped):
    monkeypatch.setattr(FakeContext, "fail_on", step)
    with pytest.raises(RuntimeError, match=step):
        viz.OnnxViz()
    assert ("wipe_scene" in journal.calls("context")) is wiped


@pytest.mark.parametrize("view_class", VIEWS)
def test_show_input_sends_first_image_channels_last(journal, remapped, view_class):
    view = made(view_class, journal)
    batch = np.arange(3 * 2 * 4 * 5, dtype=np.float32).reshape(3, 2, 4, 5)

    view.show_input(FakeTensor(batch))
    view.iimage.position(1.0, 1.0, 1.0)
    view.show_input(FakeTensor(batch[1:]))

    assert len(remapped) == 2
    np.testing.assert_array_equal(remapped[0], np.moveaxis(batch[0], 0, -1))
    np.testing.assert_array_equal(remapped[1], np.moveaxis(batch[1], 0, -1))
    assert remapped[0].shape == (4, 5, 2)
    # The placement is set again before every image, undoing the move in between.
    assert journal == [
        *PLACEMENT,
        ("image", "update", (), {"data": "pixels1"}),
        ("image", "position", (1.0, 1.0, 1.0), {}),
        *PLACEMENT,
        ("image", "update", (), {"data": "pixels2"}),
    ]


@pytest.mark.parametrize(
    ("inputs", "error"),
    [
        (np.zeros((1, 3, 2, 2)), AttributeError),  # an array has no detach()
        (FakeTensor(np.zeros((3, 2, 2))), IndexError),  # one image without its batch axis
    ],
)
def test_show_input_fails_before_touching_the_image(journal, remapped, inputs, error):
    view = made(viz.KerasViz, journal)
    with pytest.raises(error):
        view.show_input(inputs)
    assert journal == [] and remapped == []


@pytest.mark.parametrize("view_class", VIEWS)
@pytest.mark.parametrize(
    ("sleep", "pause"), [(None, []), (0, [("time", "sleep", (0,), {})]), (2, [("time", "sleep", (2,), {})])]
)
def test_inference_sends_then_pauses(journal, view_class, sleep, pause):
    view = made(view_class, journal)
    inputs = FakeTensor(np.ones((1, 3, 2, 2))) if view_class is viz.TorchViz else np.ones((1, 2, 2, 3))

    kwargs = {} if sleep is None else {"sleep": sleep}
    assert view.model_inference(inputs, **kwargs) is None

    assert [what for _, what, _, _ in journal] == ["inputs", "update"] + ["sleep"] * len(pause)
    assert journal[2:] == pause


@pytest.mark.parametrize("view_class", VIEWS)
def test_debug_sends_in_debug_mode_and_never_pauses(journal, view_class):
    view = made(view_class, journal)
    view.model_debug(np.ones((1, 2, 2, 3)))
    assert journal.calls("model") == ["inputs", "debug"]
    assert journal.calls("time") == []


def test_torch_inputs_go_as_an_array(journal):
    view = made(viz.TorchViz, journal)
    batch = np.ones((1, 3, 2, 2), dtype=np.float32)

    view.model_inference(FakeTensor(batch))

    assert journal[0][2][0] is batch
    assert journal.calls("model") == ["inputs", "update"]


def test_torch_view_takes_a_numpy_array_unchanged(journal):
    view = made(viz.TorchViz, journal)
    array = np.ones((1, 3, 2, 2))

    view.model_inference(array, sleep=1)

    assert journal == [
        ("model", "inputs", (array,), {}),
        ("model", "update", (), {}),
        ("time", "sleep", (1,), {}),
    ]


@pytest.mark.parametrize(("operation", "send"), [("model_inference", "update"), ("model_debug", "debug")])
def test_torch_failed_send_is_repeated_with_the_tensor(journal, operation, send):
    view = made(viz.TorchViz, journal)
    tensor = FakeTensor(np.ones((1, 3, 2, 2)))
    view.vmodel.failures.append(ConnectionError("first"))

    getattr(view, operation)(tensor)

    assert journal.calls("model") == ["inputs", send, "inputs", send]
    assert journal[0][2][0] is tensor.array
    assert journal[2][2][0] is tensor


@pytest.mark.parametrize(("operation", "send"), [("model_inference", "update"), ("model_debug", "debug")])
def test_torch_second_failure_reaches_the_caller_without_pause(journal, operation, send):
    view = made(viz.TorchViz, journal)
    second = ConnectionError("second")
    view.vmodel.failures.extend([ConnectionError("first"), second])

    kwargs = {"sleep": 3} if operation == "model_inference" else {}
    with pytest.raises(ConnectionError) as caught:
        getattr(view, operation)(FakeTensor(np.ones((1, 3, 2, 2))), **kwargs)

    assert caught.value is second
    assert journal.calls("time") == []


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_torch_interrupt_is_not_swallowed(journal, interrupt):
    view = made(viz.TorchViz, journal)
    view.vmodel.failures.append(interrupt())

    with pytest.raises(interrupt):
        view.model_debug(FakeTensor(np.ones((1, 3, 2, 2))))

    assert journal.calls("model") == ["inputs", "debug"]


@pytest.mark.parametrize("view_class", [viz.OnnxViz, viz.KerasViz])
@pytest.mark.parametrize(("operation", "send"), [("model_inference", "update"), ("model_debug", "debug")])
def test_onnx_and_keras_pass_inputs_unchanged_without_fallback(journal, view_class, operation, send):
    view = made(view_class, journal)
    tensor = FakeTensor(np.ones((1, 3, 2, 2)))
    getattr(view, operation)(tensor)
    assert journal == [("model", "inputs", (tensor,), {}), ("model", send, (), {})]

    journal.clear()
    view.vmodel.failures.append(ConnectionError("down"))
    kwargs = {"sleep": 3} if operation == "model_inference" else {}
    with pytest.raises(ConnectionError):
        getattr(view, operation)(tensor, **kwargs)
    assert journal.calls("model") == ["inputs", send]
    assert journal.calls("time") == []


@pytest.mark.parametrize(
    ("view_class", "create", "args", "expected"),
    [
        (viz.TorchViz, "create_torch_model", ("net", "x"), ("torch", ("net", "x"), {"name": None})),
        (viz.OnnxViz, "create_onnx_model", ("net.onnx",), ("onnx", ("net.onnx",), {})),
        (
            viz.KerasViz,
            "create_keras_model",
            ("net", "spec"),
            ("keras", ("net", "spec"), {"output_path": None}),
        ),
    ],
)
def test_create_model_loads_and_sends(journal, view_class, create, args, expected):
    view = made(view_class, journal)
    vmodel = view.vmodel

    assert getattr(view, create)(*args) is None

    assert journal == [("model", *expected), ("model", "update", (), {})]
    assert view.vmodel is vmodel
