"""Array encoding (NPY bytes) and grid layout of scene objects."""

from __future__ import annotations

import io
from collections.abc import Sequence
from typing import Any

import numpy as np


class Bytes(io.BytesIO):
    """In-memory byte stream whose length is the number of bytes it holds."""

    def __len__(self) -> int:
        return len(self.getbuffer())


def tensor_to_numpy(value: Any) -> Any:
    """A tensor as a NumPy array (Torch on any device, with or without grad; TensorFlow); others unchanged."""
    if hasattr(value, "detach") and hasattr(value, "cpu"):
        return value.detach().cpu().numpy()
    if hasattr(value, "numpy") and not isinstance(value, np.ndarray):
        return value.numpy()
    return value


def _contiguous_bytes(array: np.ndarray) -> np.ndarray | None:
    # The array's memory as NPY lays it out, without a copy; None when it has no such plain layout.
    if type(array) is not np.ndarray or array.dtype.hasobject or array.dtype.kind not in "biufcmMSUV":
        return None
    if array.dtype.itemsize == 0 or array.size == 0:
        return None
    if array.flags.c_contiguous:
        return array.reshape(-1).view(np.uint8)
    if array.flags.f_contiguous:
        return array.T.reshape(-1).view(np.uint8)
    return None


def npy_parts(nparray: Any) -> tuple[bytes, Any]:
    """The NPY file of ``nparray`` (the bytes of ``np.save``, no pickling) as a header and a body.

    For a contiguous array the body is the array's own memory (no copy), else the header holds the
    whole file and the body is empty.
    """
    data = _contiguous_bytes(nparray) if isinstance(nparray, np.ndarray) else None
    if data is not None:
        header = io.BytesIO()
        try:
            np.lib.format.write_array_header_1_0(header, np.lib.format.header_data_from_array_1_0(nparray))
        except ValueError:  # a header too long for format 1.0: let NumPy pick the version
            pass
        else:
            return header.getvalue(), data
    stream = io.BytesIO()
    np.save(stream, nparray, allow_pickle=False)
    return stream.getvalue(), b""


def np_to_binary(nparray: Any) -> io.BytesIO:
    """Return a rewound in-memory stream holding the NPY file of ``nparray`` (no pickling).

    The bytes are those of ``np.save``; a contiguous array is written in one copy.
    """
    header, body = npy_parts(nparray)
    stream = io.BytesIO()
    stream.write(header)
    stream.write(body)
    stream.seek(0)
    return stream


def grid(
    items: Sequence[Any] = (),
    cell_height: float = 1,
    cell_width: float = 1,
    num_columns: Any = 3,
    origin: Sequence[float] = (0, 0, 0),
    do_update: Any = True,
    reverse_y: Any = True,
) -> None:
    """Place ``items`` row by row on a grid through their ``position``, sending each by default."""
    n = abs(int(num_columns))
    if n < 1:
        raise Exception("Parameter `num_columns` needs to be a positive non-zero integer")
    count = len(items)
    cells = [(i % n, i // n) for i in range(count)]
    for i, (column, row) in enumerate(cells):
        x = origin[0] + cell_width * column
        y = origin[1] + cell_height * (-row if reverse_y else row)
        z = origin[2]
        items[i].position(x=x, y=y, z=z)
        if do_update:
            items[i].update()
