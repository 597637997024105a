"""Grad-CAM for every convolution layer, or for one named layer."""

from collections.abc import Callable

import numpy as np
import tensorflow as tf

from ..._maps import unit_scale
from .._gradients import class_score, node_conv_layers, recorded_outputs, resize_maps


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
        """Maps of the batch's first image, one H x W map in [0, 1] per layer call, in call order.

        The layers are the plain Conv2D layers of the model, those of nested models included (a base model
        called as a layer, a trained model behind a Rescaling layer): one map for each convolution node of
        the model view, in its order. Depthwise, separable and transposed convolutions have no such node and
        get no map. Only `layer_name`, of any kind, when given. With `use_guided_grads` only positive
        gradients at positive activations count.
        """
        images = np.asarray(validation_data, dtype=np.float32)[:1]
        layers = [model.get_layer(layer_name)] if layer_name is not None else node_conv_layers(model)
        if not layers:
            raise ValueError(
                "GradCAM needs a plain Conv2D layer (depthwise, separable and transposed convolutions get no "
                "map); the model has none, nested models included"
            )
        with recorded_outputs(layers) as activations, tf.GradientTape() as tape:
            score = class_score(model(images, training=False), class_index, loss)
        # A layer whose output does not reach the score gets a flat map.
        gradients = tape.gradient(score, activations, unconnected_gradients=tf.UnconnectedGradients.ZERO)
        maps = []
        for activation, gradient in zip(activations, gradients, strict=True):
            activation, gradient = activation.numpy()[0], gradient.numpy()[0]
            if use_guided_grads:
                gradient = gradient * (activation > 0) * (gradient > 0)
            cam = np.maximum(np.sum(activation * gradient.mean(axis=(0, 1)), axis=-1), 0)
            maps.append(unit_scale(resize_maps(cam[None], images.shape[1:3]))[0])
        return maps
