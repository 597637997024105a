"""Gradient machinery shared by the Keras explainers (eager, GradientTape)."""

import contextlib
from collections.abc import Callable, Iterator, Sequence

import numpy as np
import tensorflow as tf


def is_conv2d(layer: tf.keras.layers.Layer) -> bool:
    """True for layers whose class name holds "Conv2D" (plain, transposed, depthwise, separable)."""
    return "Conv2D" in str(type(layer))


def conv_layers(model: tf.keras.Model) -> list[tf.keras.layers.Layer]:
    """Every Conv2D layer of `model`, those of nested models and layers included."""
    return [module for module in model.submodules if is_conv2d(module)]


def has_conv_node(layer: tf.keras.layers.Layer) -> bool:
    """True for plain 2-D convolutions (Conv2D and its subclasses but Conv2DTranspose): the layers whose ONNX
    node the model view lists as a convolution ("Conv", named after the Conv2D op). The converter names a
    depthwise or separable convolution after its "depthwise" and "separable_conv2d" ops and makes a
    transposed one a "ConvTranspose": none of them is listed."""
    return isinstance(layer, tf.keras.layers.Conv2D) and not isinstance(
        layer, tf.keras.layers.Conv2DTranspose
    )


def node_conv_layers(model: tf.keras.Model) -> list[tf.keras.layers.Layer]:
    """The layers of `model` (nested models' included) whose convolution node the model view lists."""
    return [module for module in model.submodules if has_conv_node(module)]


@contextlib.contextmanager
def recorded_outputs(layers: Sequence[tf.keras.layers.Layer]) -> Iterator[list[tf.Tensor]]:
    """While the block runs, every call of one of `layers` appends its output to the list yielded, in call
    order; the layers' own `call` is put back afterwards."""
    outputs: list[tf.Tensor] = []
    replaced = []
    try:
        for layer in layers:
            replaced.append((layer, vars(layer).get("call")))
            original = layer.call

            def recording(*args, _call=original, **kwargs):
                output = _call(*args, **kwargs)
                outputs.append(output)
                return output

            layer.call = recording
        yield outputs
    finally:
        for layer, own in replaced:
            if own is None:
                del layer.call
            else:
                layer.call = own


def check_class_index(class_index: int, num_classes: int | None) -> None:
    """Refuse a class index past the model's last class (a one-hot target of it would be all zeros).

    Raises:
        IndexError: naming the index and the number of classes.
    """
    if num_classes is not None and not -num_classes <= int(class_index) < num_classes:
        raise IndexError(
            f"class_index {class_index} is out of range for a model with {num_classes} classes "
            f"(valid: 0 to {num_classes - 1})"
        )


def class_score(predictions: tf.Tensor, class_index: int, loss: Callable | None = None) -> tf.Tensor:
    """Per-image score that grows with `class_index`: minus `loss` against the one-hot target.

    The default loss is categorical cross-entropy, which makes the score the log-probability of the class.

    Raises:
        IndexError: `class_index` lies past the last class of `predictions`.
    """
    check_class_index(class_index, predictions.shape[-1])
    loss_fn = loss if loss is not None else tf.keras.losses.categorical_crossentropy
    batch = tf.shape(predictions)[0]
    target = tf.one_hot(tf.fill([batch], class_index), depth=predictions.shape[-1])
    return -loss_fn(target, predictions)


def input_gradients(
    model: tf.keras.Model, images: np.ndarray, class_index: int, loss: Callable | None = None
) -> np.ndarray:
    """Gradients of the class score with respect to a batch of images, same shape as the batch."""
    inputs = tf.convert_to_tensor(images, dtype=tf.float32)
    with tf.GradientTape() as tape:
        tape.watch(inputs)
        score = class_score(model(inputs, training=False), class_index, loss)
    return tape.gradient(score, inputs).numpy()


def _guided(cap: float | None):
    """ReLU (capped at `cap`, as ReLU6 is) whose backward pass lets through only positive gradients where
    the forward pass did."""

    @tf.custom_gradient
    def guided(x: tf.Tensor):
        passes = x > 0 if cap is None else (x > 0) & (x < cap)

        def grad(upstream: tf.Tensor) -> tf.Tensor:
            return upstream * tf.cast(passes & (upstream > 0), upstream.dtype)

        return (tf.nn.relu(x) if cap is None else tf.minimum(tf.nn.relu(x), cap)), grad

    return guided


guided_relu = _guided(None)


def guided_model(model: tf.keras.Model) -> tf.keras.Model:
    """A copy of `model`, same weights, whose ReLUs (ReLU6 too) back-propagate as guided ReLUs, those of
    nested models and layers included."""
    clone = tf.keras.models.clone_model(model)
    clone.set_weights(model.get_weights())
    for layer in clone.submodules:
        activation = getattr(getattr(layer, "activation", None), "__name__", None)
        if activation == "relu":
            layer.activation = guided_relu
        elif activation == "relu6":
            layer.activation = _guided(6.0)
        elif isinstance(layer, tf.keras.layers.ReLU) and not layer.negative_slope and not layer.threshold:
            layer.call = _guided(None if layer.max_value is None else float(layer.max_value))
    return clone


def resize_maps(maps: np.ndarray, size: tuple[int, int]) -> np.ndarray:
    """Bilinear resize of N x h x w maps to N x size."""
    return tf.image.resize(np.asarray(maps, np.float32)[..., None], size).numpy()[..., 0]
