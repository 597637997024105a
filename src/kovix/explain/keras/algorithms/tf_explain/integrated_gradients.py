"""Integrated gradients from a black baseline."""

from collections.abc import Callable

import numpy as np
import tensorflow as tf

from ..._maps import channel_map
from .._gradients import input_gradients


class IntegratedGradients:
    """Input times the gradients averaged along the straight path from a black image to the input."""

    def explain(
        self,
        validation_data: np.ndarray,
        model: tf.keras.Model,
        class_index: int,
        n_steps: int = 10,
        loss: Callable | None = None,
    ) -> np.ndarray:
        """One H x W map in [0, 1] per image; `n_steps` points of the path, run as one batch."""
        images = np.asarray(validation_data, dtype=np.float32)
        alphas = np.linspace(1.0 / n_steps, 1.0, n_steps, dtype=np.float32)
        path = (alphas.reshape(-1, *[1] * images.ndim) * images).reshape(-1, *images.shape[1:])
        gradients = input_gradients(model, path, class_index, loss).reshape(n_steps, *images.shape)
        return channel_map(images * gradients.mean(axis=0))
