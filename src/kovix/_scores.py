"""What the two dashboards share about a classifier: its class scores (stable softmax, the probability test,
the ranking they show), the names they show for classes, the pixel scale of a picture, and what they check of
a Keras model."""

from __future__ import annotations

import numbers

import numpy as np


def stable_softmax(x: np.ndarray, axis: int | None = None) -> np.ndarray:
    """Softmax over `axis` (None: over every element together); the maximum is subtracted first."""
    x = np.asarray(x)
    if axis is None:
        shifted = x - np.max(x)
        e = np.exp(shifted)
        return e / np.sum(e)
    shifted = x - np.max(x, axis=axis, keepdims=True)
    e = np.exp(shifted)
    return e / np.sum(e, axis=axis, keepdims=True)


def are_probabilities(scores: np.ndarray) -> bool:
    """True when the scores are already a distribution: none negative and their sum close to 1."""
    scores = np.asarray(scores)
    return bool(np.all(scores >= 0) and np.isclose(np.sum(scores), 1))


def rank(probabilities: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(class indices, probabilities), most probable first: a reversed default ascending sort."""
    probabilities = np.asarray(probabilities)
    return np.argsort(probabilities)[::-1], np.sort(probabilities)[::-1]


def in_unit_range(values: np.ndarray) -> bool:
    """True when every value lies in [0, 1] (an empty array too)."""
    values = np.asarray(values)
    return values.size == 0 or bool(np.min(values) >= 0 and np.max(values) <= 1)


def showable_name(name: object) -> bool:
    """True for a class name a text object shows: text or a number."""
    return isinstance(name, str | numbers.Number)


def keras_class_count(model: object) -> int | None:
    """Number of class scores a Keras model gives, when its output shape tells (None otherwise)."""
    return _last_axis(getattr(model, "output_shape", None))


def keras_input_channels(model: object) -> int | None:
    """Channels of a Keras model's input pictures, when its input shape tells (None otherwise)."""
    return _last_axis(getattr(model, "input_shape", None))


def _last_axis(shape: object) -> int | None:
    if isinstance(shape, tuple) and shape and isinstance(shape[-1], int):
        return shape[-1]
    return None


def refuse_keras_3(model: object) -> None:
    """Refuse a Keras 3 model: the dashboards export and explain tf_keras (Keras 2) models.

    Raises:
        TypeError: `model` is a Keras 3 model.
    """
    if any(cls.__module__.split(".")[0] == "keras" for cls in type(model).__mro__):
        raise TypeError(
            "model must be a tf_keras (Keras 2) model, got a Keras 3 model: set TF_USE_LEGACY_KERAS=1 "
            "before TensorFlow is first imported and build it with tf.keras"
        )
