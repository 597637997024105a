"""Class scores of a classifier: stable softmax, the probability test and the ranking the dashboards show."""

from __future__ import annotations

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
