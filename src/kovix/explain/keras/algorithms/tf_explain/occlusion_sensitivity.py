"""Occlusion sensitivity: the drop in class probability when a square patch is blacked out."""

from collections.abc import Callable

import numpy as np
import tensorflow as tf

from kovix.explain.keras.algorithms._gradients import check_class_index

_BATCH = 64


class OcclusionSensitivity:
    """Slides a zero patch over the image (stride = patch size) and records 1 - class probability."""

    def explain(
        self,
        validation_data: np.ndarray,
        model: tf.keras.Model,
        class_index: int,
        patch_size: int = 16,
        postprocess_fn: Callable | None = None,
    ) -> np.ndarray:
        """One H x W map per image; `postprocess_fn` turns model outputs into class probabilities."""
        images = np.asarray(validation_data, dtype=np.float32)
        return np.stack(
            [self._sensitivity(image, model, class_index, patch_size, postprocess_fn) for image in images]
        )

    @staticmethod
    def _sensitivity(
        image: np.ndarray,
        model: tf.keras.Model,
        class_index: int,
        patch_size: int,
        postprocess_fn: Callable | None,
    ) -> np.ndarray:
        height, width = image.shape[:2]
        corners = [(y, x) for y in range(0, height, patch_size) for x in range(0, width, patch_size)]
        occluded = np.repeat(image[None], len(corners), axis=0)
        for k, (y, x) in enumerate(corners):
            occluded[k, y : y + patch_size, x : x + patch_size] = 0
        outputs = np.concatenate(
            [
                np.asarray(model(occluded[i : i + _BATCH], training=False))
                for i in range(0, len(corners), _BATCH)
            ]
        )
        probabilities = np.asarray(postprocess_fn(outputs) if postprocess_fn is not None else outputs)
        check_class_index(class_index, probabilities.shape[-1])
        drops = 1.0 - probabilities[:, class_index]
        sensitivity = np.zeros((height, width), dtype=np.float32)
        for (y, x), drop in zip(corners, drops, strict=True):
            sensitivity[y : y + patch_size, x : x + patch_size] = drop
        return sensitivity
