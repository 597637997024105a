"""Integrated-gradients saliency mask for Keras models."""

import numpy as np

from .keras_saliency import GradientSaliency


class Keras_IntegratedGradients(GradientSaliency):
    """Gradient saliency integrated along the straight path from a baseline image to the input."""

    def get_mask(
        self, input_image: np.ndarray, input_baseline: np.ndarray | None = None, nsamples: int = 25
    ) -> np.ndarray:
        """Integrated gradients of one image over ``nsamples`` steps from ``input_baseline`` (None: zeros)."""
        image = np.asarray(input_image, dtype=np.float32)
        baseline = np.zeros_like(image) if input_baseline is None else np.asarray(input_baseline, np.float32)
        total = np.zeros_like(image)
        for alpha in np.linspace(1.0 / nsamples, 1.0, nsamples):
            total += super().get_mask(baseline + alpha * (image - baseline))
        return total * (image - baseline) / nsamples
