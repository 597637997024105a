"""Image scene object: a picture (height x width x channels array) shown in a panel."""

from __future__ import annotations

from typing import Any

import numpy as np

from kovix.arrayview_utils import np_to_binary, tensor_to_numpy
from kovix.render.kobj import Kobj


def as_numpy(value: Any) -> np.ndarray:
    """NumPy array of an array-like or a (CPU or not, grad or not) tensor."""
    return np.asarray(tensor_to_numpy(value))


class Image(Kobj):
    """Stands in for the engine's image object: pixels travel as NPY bytes when they change."""

    def __init__(self, nsocket: Any = None, data: Any = None) -> None:
        super().__init__(nsocket, "Image")
        if data is not None:
            self.data(data)

    def data(self, array: Any) -> Image:
        """Replace the pixels; the next send carries them.

        Args:
            array: H x W or H x W x C array, or a tensor on any device.

        Raises:
            ValueError: the pixels have neither two nor three axes.
        """
        pixels = as_numpy(array)
        if pixels.ndim not in (2, 3):
            raise ValueError(f"image data must be height x width (x channels), got shape {pixels.shape}")
        self.proto.image.np_bytes = np_to_binary(pixels).getvalue()
        del self.proto.image.shape[:]
        self.proto.image.shape.extend(pixels.shape)
        return self

    def update(self, debug: bool = False, data: Any = None) -> Image:
        """Send, with new pixels ``data`` when given; ``debug`` waits until the engine releases the script."""
        if data is not None:
            self.data(data)
        return super().update(debug)

    def _clear_data(self) -> None:
        self.proto.ClearField("image")
