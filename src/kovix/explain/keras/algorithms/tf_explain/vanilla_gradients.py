"""Saliency from the plain (or guided) input gradients of the class score."""

from collections.abc import Callable

import numpy as np
import tensorflow as tf

from ..._maps import channel_map
from .._gradients import guided_model, input_gradients


class VanillaGradients:
    """Gradient saliency: how strongly each pixel moves the class score."""

    def explain(
        self,
        validation_data: np.ndarray,
        model: tf.keras.Model,
        class_index: int,
        use_guided_grads: bool = False,
        loss: Callable | None = None,
    ) -> np.ndarray:
        """One H x W map in [0, 1] per image of the batch; guided backpropagation with `use_guided_grads`."""
        if use_guided_grads:
            model = guided_model(model)
        return channel_map(input_gradients(model, validation_data, class_index, loss))
