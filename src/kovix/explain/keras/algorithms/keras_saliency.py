"""Saliency-mask base class and plain gradient saliency for Keras models."""

from typing import Any

import numpy as np
import tensorflow as tf


class SaliencyMask:
    """Base of the per-image saliency masks: subclasses give `get_mask`, this class smooths it."""

    def __init__(self, model: tf.keras.Model, output_index: int = 0) -> None:
        self.model = model
        self.output_index = output_index

    def get_mask(self, input_image: np.ndarray) -> np.ndarray:
        """The saliency mask of one image (H x W x C); subclasses compute it."""
        raise NotImplementedError("Must override get_mask!")

    def get_smoothed_mask(
        self, input_image: np.ndarray, stdev_spread: float = 0.15, nsamples: int = 25
    ) -> np.ndarray:
        """Mean of `get_mask` over `nsamples` copies of the image with normal noise of
        standard deviation `stdev_spread` times the image's value range."""
        image = np.asarray(input_image)
        dtype = np.result_type(image.dtype, np.float32)
        stdev = stdev_spread * float(np.max(image) - np.min(image))
        total: Any = None
        for _ in range(nsamples):
            noisy = (image + np.random.normal(0.0, stdev, image.shape)).astype(dtype)
            mask = self.get_mask(noisy)
            total = mask if total is None else total + mask
        return total / nsamples


class GradientSaliency(SaliencyMask):
    """Gradient of output `output_index` with respect to the input image."""

    def get_mask(self, input_image: np.ndarray) -> np.ndarray:
        """Gradient of the model's output ``output_index`` with respect to one image, the image's shape."""
        inputs = tf.convert_to_tensor(np.asarray(input_image)[None], dtype=tf.float32)
        with tf.GradientTape() as tape:
            tape.watch(inputs)
            score = self.model(inputs, training=False)[0, self.output_index]
        return tape.gradient(score, inputs).numpy()[0]
