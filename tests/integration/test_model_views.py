"""Model views against the headless engine: Torch, ONNX and Keras models with their inputs."""

from __future__ import annotations

import base64
import io
import os

os.environ["TF_USE_LEGACY_KERAS"] = "1"  # Keras 2 (tf_keras); must precede TensorFlow's first import

import numpy as np
import onnx
import pytest

import kovix.utils as kutils
from kovix.KovixViz import KerasViz, OnnxViz, TorchViz
from kovix.render.model import export_torch
from kovix.tap_outputs import tap_outputs

pytestmark = [pytest.mark.engine, pytest.mark.heavy]

torch = pytest.importorskip("torch")


def held(scene: dict, obj) -> dict:
    """The engine's record of one scene object."""
    assert obj.proto.id in scene, f"engine holds no object with id {obj.proto.id}"
    return scene[obj.proto.id]


def npy(field: str) -> np.ndarray:
    return np.load(io.BytesIO(base64.b64decode(field)))


def placement(record: dict) -> tuple[list[float], list[float]]:
    transform = record["transformation"]
    return (
        [transform["position"].get(axis, 0.0) for axis in "xyz"],
        [transform["scale"].get(axis, 0.0) for axis in "xyz"],
    )


def expected_image(batch_nchw: np.ndarray) -> np.ndarray:
    return kutils.remap(np.moveaxis(batch_nchw[0], 0, -1))


@pytest.fixture
def views(engine, monkeypatch):
    """Makes views bound to the test's engine and closes their connections afterwards."""
    monkeypatch.setenv("KOVIX_ENGINE", engine.endpoint)
    made = []

    def make(view_class):
        view = view_class()
        made.append(view)
        return view

    yield make
    for view in made:
        view.context.close()


def tiny_cnn():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1),
        torch.nn.ReLU(),
        torch.nn.Conv2d(4, 2, 3),
        torch.nn.Flatten(),
        torch.nn.Linear(2 * 6 * 6, 3),
    )


def check_views_scene(engine, view, batch: np.ndarray, sent_inputs: np.ndarray) -> dict:
    scene = engine.dump()
    assert len(scene) == 2  # the image and the model; the scene was wiped at construction
    image = held(scene, view.iimage)
    assert placement(image) == ([-10.0, 2.5, 0.0], [0.25, 0.25, 0.0])
    np.testing.assert_allclose(npy(image["image"]["np_bytes"]), expected_image(batch))
    model = held(scene, view.vmodel)
    np.testing.assert_array_equal(npy(model["onnx"]["np_bytes"]), sent_inputs)
    return model


def test_torch_view(engine, views):
    earlier = views(TorchViz)  # leaves an image in the scene that the next view wipes
    earlier.show_input(torch.zeros(1, 3, 8, 8))

    view = views(TorchViz)
    net = tiny_cnn()
    x = torch.rand(2, 3, 8, 8)
    view.create_torch_model(net, x)
    view.show_input(x)
    view.model_inference(x, sleep=0)
    check_views_scene(engine, view, x.numpy(), x.numpy())

    graph = onnx.load_from_string(base64.b64decode(held(engine.dump(), view.vmodel)["onnx"]["onnx_bytes"]))
    assert [n.op_type for n in graph.graph.node].count("Conv") == 2

    later = torch.rand(1, 3, 8, 8, requires_grad=True)  # converted with detach()
    view.model_debug(later)
    check_views_scene(engine, view, x.numpy(), later.detach().numpy())


def test_onnx_view_of_the_exposed_graph(engine, views, tmp_path):
    x = torch.rand(1, 3, 8, 8)
    path = tmp_path / "cnn.onnx"
    path.write_bytes(export_torch(tiny_cnn(), x))
    exposed = tap_outputs(str(path), False)
    assert len(onnx.load(exposed).graph.output) > 1

    view = views(OnnxViz)
    view.create_onnx_model(exposed)
    view.show_input(x)
    inputs = x.numpy()
    view.model_inference(inputs)
    model = check_views_scene(engine, view, inputs, inputs)
    assert model["onnx"]["onnx_filepath"] == os.path.abspath(exposed)

    view.model_debug(inputs * 2)
    check_views_scene(engine, view, inputs, inputs * 2)


def test_keras_view(engine, views):
    tf = pytest.importorskip("tensorflow")
    keras = pytest.importorskip("tf_keras")
    keras.utils.set_random_seed(0)
    net = keras.Sequential(
        [
            keras.layers.Input((8, 8, 3)),
            keras.layers.Conv2D(4, 3, activation="relu"),
            keras.layers.Flatten(),
            keras.layers.Dense(3),
        ]
    )
    batch = np.random.default_rng(0).random((1, 8, 8, 3), dtype=np.float32)

    view = views(KerasViz)
    view.create_keras_model(net, [tf.TensorSpec((None, 8, 8, 3), tf.float32, name="input")])
    # The image is shown from a channels-first Torch batch, as the views take it.
    channels_first = torch.from_numpy(np.moveaxis(batch, -1, 1).copy())
    view.show_input(channels_first)
    view.model_inference(batch, sleep=0.01)
    model = check_views_scene(engine, view, channels_first.numpy(), batch)
    graph = onnx.load_from_string(base64.b64decode(model["onnx"]["onnx_bytes"]))
    assert "Conv" in {n.op_type for n in graph.graph.node}

    view.model_debug(batch + 1)
    check_views_scene(engine, view, channels_first.numpy(), batch + 1)
