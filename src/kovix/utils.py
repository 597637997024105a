"""Small helpers used by scene objects and model views."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import numpy as np


def wait_until(predicate: Callable[[], Any], timeout: float = 10, period: float = 0.01) -> bool:
    """Poll ``predicate`` at least once, until it holds or ``timeout`` seconds pass; True if it held."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(period)


def remap(array: Any, low: float = 0.0, high: float = 1.0) -> np.ndarray:
    """Linearly rescale ``array`` to [low, high]; a constant array maps to ``low``."""
    values = np.asarray(array, dtype=np.float64)
    if values.size == 0:
        return values
    vmin = float(values.min())
    span = float(values.max()) - vmin
    if span == 0:
        return np.full_like(values, low)
    return low + (values - vmin) * (high - low) / span
