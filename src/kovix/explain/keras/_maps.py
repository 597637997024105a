"""Array helpers shared by the Keras explainers and the image functions."""

import numpy as np


def to_uint8(values: np.ndarray) -> np.ndarray:
    """Converts to 8 bits, clamping into 0..255 first and dropping fractions."""
    return np.clip(values, 0, 255).astype(np.uint8)


def unit_scale(maps: np.ndarray) -> np.ndarray:
    """Scales each map of a batch (axis 0) into [0, 1] by its own extremes; a flat map becomes zeros."""
    maps = np.asarray(maps, dtype=np.float32)
    axes = tuple(range(1, maps.ndim))
    low = maps.min(axis=axes, keepdims=True)
    span = maps.max(axis=axes, keepdims=True) - low
    return np.where(span > 0, (maps - low) / np.where(span > 0, span, 1), 0).astype(np.float32)


def channel_map(attributions: np.ndarray) -> np.ndarray:
    """N x H x W strength of N x H x W x C attributions: largest |value| over channels, scaled into [0, 1]."""
    return unit_scale(np.max(np.abs(attributions), axis=-1))
