"""Grad-CAM for every convolution layer, or for one named layer."""

from collections.abc import Callable

import numpy as np
import tensorflow as tf

from ..._maps import unit_scale
from .._gradients import class_score, is_conv2d, resize_maps


class GradCAM:
    """Class activation maps weighted by the pooled gradients of the class score."""

    def explain(
        self,
        validation_data: np.ndarray,
        model: tf.keras.Model,
        class_index: int,
        layer_name: str | None = None,
        use_guided_grads: bool = False,
        loss: Callable | None = None,
    ) -> list[np.ndarray]:
        """Maps of the batch's first image, one H x W map in [0, 1] per layer, in layer order.

        The layers are every layer whose class name holds "Conv2D", or only `layer_name` when given.
        With `use_guided_grads` only positive gradients at positive activations count.
        """
        images = np.asarray(validation_data, dtype=np.float32)[:1]
        if layer_name is not None:
            layers = [model.get_layer(layer_name)]
        else:
            layers = [layer for layer in model.layers if is_conv2d(layer)]
        if not layers:
            raise ValueError("GradCAM needs a convolution layer; the model has none")
        grad_model = tf.keras.Model(model.inputs, [layer.output for layer in layers] + [model.output])
        with tf.GradientTape() as tape:
            *activations, predictions = grad_model(images, training=False)
            score = class_score(predictions, class_index, loss)
        gradients = tape.gradient(score, activations)
        maps = []
        for activation, gradient in zip(activations, gradients, strict=True):
            activation, gradient = activation.numpy()[0], gradient.numpy()[0]
            if use_guided_grads:
                gradient = gradient * (activation > 0) * (gradient > 0)
            cam = np.maximum(np.sum(activation * gradient.mean(axis=(0, 1)), axis=-1), 0)
            maps.append(unit_scale(resize_maps(cam[None], images.shape[1:3]))[0])
        return maps
