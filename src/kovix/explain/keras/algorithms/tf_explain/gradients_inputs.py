"""Gradient times input."""

from collections.abc import Callable

import numpy as np
import tensorflow as tf

from ..._maps import channel_map
from .._gradients import guided_model, input_gradients


class GradientsInputs:
    """Input gradients of the class score multiplied by the input itself."""

    def explain(
        self,
        validation_data: np.ndarray,
        model: tf.keras.Model,
        class_index: int,
        use_guided_grads: bool = False,
        loss: Callable | None = None,
    ) -> np.ndarray:
        """One H x W map in [0, 1] per image of the batch."""
        images = np.asarray(validation_data, dtype=np.float32)
        if use_guided_grads:
            model = guided_model(model)
        return channel_map(images * input_gradients(model, images, class_index, loss))
