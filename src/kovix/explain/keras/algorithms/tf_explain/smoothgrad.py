"""SmoothGrad: gradients averaged over noisy copies of the input."""

from collections.abc import Callable

import numpy as np
import tensorflow as tf

from ..._maps import channel_map
from .._gradients import input_gradients


class SmoothGrad:
    """Input gradients averaged over copies of the input with normal noise added."""

    def explain(
        self,
        validation_data: np.ndarray,
        model: tf.keras.Model,
        class_index: int,
        num_samples: int = 5,
        noise: float = 1.0,
        loss: Callable | None = None,
    ) -> np.ndarray:
        """One H x W map in [0, 1] per image; `noise` is the standard deviation; one batch for all samples."""
        images = np.asarray(validation_data, dtype=np.float32)
        noisy: np.ndarray = images[None] + np.random.normal(0.0, noise, (num_samples, *images.shape))
        noisy = noisy.astype(np.float32).reshape(-1, *images.shape[1:])
        gradients = input_gradients(model, noisy, class_index, loss).reshape(num_samples, *images.shape)
        return channel_map(gradients.mean(axis=0))
