"""Image scene object: a picture (height x width x channels array) shown in a panel."""

from __future__ import annotations

from typing import Any

import numpy as np

from kovix.arrayview_utils import npy_parts, tensor_to_numpy
from kovix.render.kobj import Kobj, WireEnvelope


def as_numpy(value: Any) -> np.ndarray:
    """NumPy array of an array-like or a (CPU or not, grad or not) tensor."""
    return np.asarray(tensor_to_numpy(value))


class Image(Kobj):
    """Stands in for the engine's image object: pixels travel as NPY bytes when they change."""

    def __init__(self, nsocket: Any = None, data: Any = None) -> None:
        super().__init__(nsocket, "Image")
        # The NPY file (header, body) of the pixels for the next send. Like an array view's arrays they go
        # out in the wire form of that send only, copied once.
        self._pixels: tuple[bytes, Any] | None = None
        if data is not None:
            self.data(data)

    def data(self, array: Any) -> Image:
        """Replace the pixels; the next send carries them.

        Args:
            array: H x W or H x W x C array, or a tensor on any device.

        Raises:
            ValueError: the pixels have neither two nor three axes.
        """
        self._set_pixels(array, keep_until_sent=False)
        return self

    def _set_pixels(self, array: Any, keep_until_sent: bool) -> None:
        pixels = as_numpy(array)
        if pixels.ndim not in (2, 3):
            raise ValueError(f"image data must be height x width (x channels), got shape {pixels.shape}")
        header, body = npy_parts(pixels)
        # Pixels sent at once are read when they go out; else they are copied now, so that a later change
        # of the caller's array does not reach the send.
        self._pixels = (header, body if keep_until_sent else bytes(body))
        del self.proto.image.shape[:]
        self.proto.image.shape.extend(pixels.shape)

    def update(self, debug: bool = False, data: Any = None) -> Image:
        """Send, with new pixels ``data`` when given; ``debug`` waits until the engine releases the script."""
        if data is not None:
            self._set_pixels(data, keep_until_sent=True)
        try:
            return super().update(debug)
        except BaseException:
            # The pixels wait for the next send: from now on they must not follow the caller's changes.
            if self._pixels is not None:
                self._pixels = (self._pixels[0], bytes(self._pixels[1]))
            raise

    def _yield_data(self) -> Any:
        if self._pixels is None:
            return self.proto
        return WireEnvelope.with_files(self.proto, "image", "np_bytes", [self._pixels])

    def _clear_data(self) -> None:
        self._pixels = None
        self.proto.ClearField("image")
