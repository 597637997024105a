"""Keras explanation request, on a recording connection: each per-layer map on its own node of the model view
(plain, depthwise, separable and transposed convolutions, flat and nested models), guided and visual
backprop of nested models, and the convolution refusals.
"""

from __future__ import annotations

import io
import os

import numpy as np
import pytest
from recording import RecordingContext

from kovix.explainboard import Explainboard

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")  # tf_keras models; must precede TensorFlow's first import

pytestmark = pytest.mark.heavy


@pytest.fixture
def board(recorder, tmp_path, monkeypatch) -> Explainboard:
    monkeypatch.chdir(tmp_path)  # the runs' result directory "test"
    made = Explainboard(None, RecordingContext(recorder))
    recorder.sent.clear()
    return made


@pytest.fixture
def values() -> np.ndarray:
    return np.random.default_rng(7).uniform(0, 1, (16, 16, 3)).astype(np.float32)


def body(kind: str) -> list:
    """The convolutions of a tiny model: two or three plain Conv2D layers around one of another kind."""
    import tensorflow as tf

    layers = tf.keras.layers
    relu = {"padding": "same", "activation": "relu"}
    middle = {
        "plain": lambda: layers.Conv2D(6, 3, strides=2, name="conv_b", **relu),
        "depthwise": lambda: layers.DepthwiseConv2D(3, name="dw", **relu),
        "separable": lambda: layers.SeparableConv2D(6, 3, strides=2, name="sep", **relu),
        "transposed": lambda: layers.Conv2DTranspose(6, 3, strides=2, name="up", **relu),
    }[kind]()
    first = layers.Conv2D(4, 3, strides=2 if kind == "transposed" else 1, name="conv_a", **relu)
    return [first, middle, layers.Conv2D(5, 3, name="conv_c", **relu)]


def classifier(kind: str, nesting: str):
    """(model for 0..255 pictures, its layers in the order a picture runs through them)."""
    import tensorflow as tf

    tf.keras.utils.set_random_seed(11)
    layers = tf.keras.layers
    convs = body(kind)
    rescale, pool, dense = (
        layers.Rescaling(1 / 255),
        layers.GlobalAveragePooling2D(),
        layers.Dense(4, "softmax"),
    )
    chain = [rescale, *convs, pool, dense]

    def run(steps, x):
        for step in steps:
            x = step(x)
        return x

    inputs = tf.keras.Input((16, 16, 3))
    if nesting == "flat":
        model = tf.keras.Model(inputs, run(chain, inputs))
    elif nesting == "behind Rescaling":  # the wrapping the docstring shows
        inner_in = tf.keras.Input((16, 16, 3))
        inner = tf.keras.Model(inner_in, run(chain[1:], inner_in))
        model = tf.keras.Sequential([inputs, rescale, inner])
    else:  # a base model called as a layer
        base_in = tf.keras.Input((16, 16, 3))
        base = tf.keras.Model(base_in, run(convs, base_in), name="base")
        model = tf.keras.Model(inputs, dense(pool(base(rescale(inputs)))))
    return model, chain


def own_gradcam(chain, picture: np.ndarray, layer, target: int, guided: bool) -> np.ndarray:
    """Grad-CAM of one layer, the layers run one by one under a tape: ReLU of the activations weighted by
    the mean gradient of the class's log-probability, resized to the picture, scaled into [0, 1]."""
    import tensorflow as tf

    x = tf.constant(picture[None])
    with tf.GradientTape() as tape:
        for step in chain:
            x = step(x)
            if step is layer:
                activation = x
                tape.watch(activation)
        score = tf.math.log(x[0, target])
    gradient = tape.gradient(score, activation).numpy()[0]
    activation = activation.numpy()[0]
    if guided:
        gradient = gradient * (activation > 0) * (gradient > 0)
    cam = np.maximum((activation * gradient.mean(axis=(0, 1))).sum(axis=-1), 0)
    cam = tf.image.resize(cam[None, ..., None], picture.shape[:2]).numpy()[0, ..., 0]
    span = cam.max() - cam.min()
    return (cam - cam.min()) / span if span > 0 else np.zeros_like(cam)


def sent_previews(recorder, board) -> dict[str, list[tuple[str, np.ndarray]]]:
    """kind -> [(node name, map)] of the model's sends, in the order sent."""
    found: dict[str, list] = {}
    for envelope in recorder.sent:
        if envelope.id == board.kmodel.proto.id:
            for preview in envelope.onnx.xai_previews:
                found.setdefault(preview.kind, []).append(
                    (preview.node_name, np.load(io.BytesIO(preview.np_bytes)))
                )
    return found


LISTED = {"plain": ["conv_a", "conv_b", "conv_c"]}


@pytest.mark.parametrize("nesting", ["flat", "behind Rescaling", "base model as layer"])
@pytest.mark.parametrize("kind", ["plain", "depthwise", "separable", "transposed"])
def test_each_gradcam_preview_is_its_own_layers_map(board, recorder, values, kind, nesting):
    model, chain = classifier(kind, nesting)
    picture = values * 255
    target = int(np.argmax(model.predict(picture[None], verbose=0)[0]))
    board.set_model(model)

    board.explain_keras(values, algorithms=["gcam", "ggcam"])

    layer_names = [name.split("/")[-2] for name in board.layer_list]
    assert layer_names == LISTED.get(kind, ["conv_a", "conv_c"])
    by_name = {step.name: step for step in chain}
    found = sent_previews(recorder, board)
    for kind_sent, guided in (("gradcam", False), ("guided_gradcam", True)):
        assert [node for node, _ in found[kind_sent]] == board.layer_list
        for layer_name, (node, preview) in zip(layer_names, found[kind_sent], strict=True):
            expected = own_gradcam(chain, picture, by_name[layer_name], target, guided)
            np.testing.assert_allclose(preview, expected, atol=2e-4, err_msg=f"{kind_sent} on {node}")


def block_pixels(recorder, kimage) -> np.ndarray:
    last = [e for e in recorder.sent if e.id == kimage.proto.id][-1]
    return np.load(io.BytesIO(last.image.np_bytes))


@pytest.mark.parametrize("nesting", ["behind Rescaling", "base model as layer"])
def test_guided_and_visual_backprop_of_a_nested_model_are_the_flat_models(board, recorder, values, nesting):
    flat, flat_chain = classifier("plain", "flat")
    model, chain = classifier("plain", nesting)
    for mine, theirs in zip(chain, flat_chain, strict=True):
        mine.set_weights(theirs.get_weights())
    flat_board = Explainboard(flat, RecordingContext(recorder))

    board.set_model(model)
    board.explain_keras(values, algorithms=["vbp", "gb", "visbp"])
    flat_board.explain_keras(values, algorithms=["vbp", "gb", "visbp"])

    assert np.abs(block_pixels(recorder, flat_board.gb) - block_pixels(recorder, flat_board.vbp)).max() > 0.1
    for key in ("vbp", "gb", "visbp"):
        np.testing.assert_allclose(
            block_pixels(recorder, getattr(board, key)),
            block_pixels(recorder, getattr(flat_board, key)),
            atol=1e-5,
            err_msg=key,
        )
    assert [e.text.str_text for e in recorder.sent if e.id == board.ktxt_notification.proto.id][-1] == (
        "XAI done!"
    )


def pooling_classifier(conv: str | None):
    """A classifier with no convolution or one of another kind than Conv2D, behind Rescaling."""
    import tensorflow as tf

    layers = tf.keras.layers
    inputs = tf.keras.Input((16, 16, 3))
    x = layers.Rescaling(1 / 255)(inputs)
    if conv == "depthwise":
        x = layers.DepthwiseConv2D(3, padding="same", activation="relu")(x)
    elif conv == "transposed":
        x = layers.Conv2DTranspose(4, 3, strides=2, padding="same", activation="relu")(x)
    outputs = layers.Dense(3, activation="softmax")(layers.GlobalAveragePooling2D()(x))
    inner = tf.keras.Model(inputs, outputs)
    return tf.keras.Sequential([tf.keras.Input((16, 16, 3)), inner])


NO_CONV = "nested models included (its convolutions may lie inside a layer that hides them)"
NO_NODE = (
    "nested models included (depthwise, separable and transposed convolutions have no node of their own in "
    "the model view to carry a map)"
)


@pytest.mark.parametrize(
    "conv, algorithms, message",
    [
        (
            None,
            ["vbp", "visbp"],
            'visual backprop ("visbp") multiplies the feature maps of the Keras Conv2D layers, and the model '
            f'has none, {NO_CONV}: leave "visbp" out of algorithms',
        ),
        (
            None,
            ["visbp", "gcam"],
            f'Grad-CAM ("gcam") draws one map per Keras Conv2D layer, and the model has none, {NO_CONV}; '
            'visual backprop ("visbp") multiplies the feature maps of the Keras Conv2D layers, and the model '
            f'has none, {NO_CONV}: leave "gcam" and "visbp" out of algorithms',
        ),
        *[
            (
                conv,
                ["gcam", "ggcam", "visbp"],
                'Grad-CAM ("gcam" and "ggcam") draws one map per plain Keras Conv2D layer, and the model '
                f'has none, {NO_NODE}: leave "gcam" and "ggcam" out of algorithms',
            )
            for conv in ("depthwise", "transposed")
        ],
    ],
    ids=["no conv: visbp", "no conv: gcam and visbp", "depthwise only", "transposed only"],
)
def test_explanations_the_layers_cannot_give_are_refused_before_anything_is_sent(
    board, recorder, values, conv, algorithms, message
):
    board.set_model(pooling_classifier(conv))

    with pytest.raises(ValueError) as raised:
        board.explain_keras(values, algorithms=algorithms)

    assert str(raised.value) == "algorithms: " + message
    assert recorder.sent == []
