"""Scene object: arrays handed to the engine as NPY bytes or as file paths."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from kovix.arrayview_utils import npy_parts, tensor_to_numpy
from kovix.render.kobj import Kobj, WireEnvelope, chained


def _is_array(value: Any) -> bool:
    # NumPy arrays and NumPy scalars; not masked arrays, which live in a submodule.
    return type(value).__module__ == np.__name__


class ArrayView(Kobj):
    """Arrays handed to the engine, as NPY bytes or as paths of ".npy"/".npz" files it reads itself.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        data: a NumPy array, a tensor (any device), or a list or tuple of them.
        filepath: a path, or a list of paths, sent absolute; when given, ``data`` is ignored.

    Raises:
        TypeError: ``data`` holds something that is not an array or a tensor (e.g. a nested list).
    """

    def __init__(self, nsocket: Any, data: Any = None, filepath: Any = None) -> None:
        super().__init__(nsocket, ArrayView.get_type())
        # NPY files (header, body) for the next send. They go out in the wire form of that send only:
        # in the object's own envelope their memory would stay allocated send after send.
        self._arrays: list[tuple[bytes, Any]] = []
        self.proto.arrayview.visualize = True
        if filepath is not None:
            self._filepath(filepath)
        elif data is not None:
            self._data(data)

    def _clear_data(self) -> None:
        self._arrays = []
        del self.proto.arrayview.np_array[:]
        self.proto.arrayview.visualize = False

    def _yield_data(self) -> Any:
        if not self._arrays:
            return self.proto
        # The envelope, then the arrays in a second occurrence of the payload, which decodes into the first.
        return WireEnvelope.with_files(self.proto, "arrayview", "np_array", self._arrays)

    def _data(self, nparray: Any, keep_until_sent: bool = False) -> None:
        # Tensors are converted; anything else that is not a NumPy array is refused before any is added.
        items = list(nparray) if isinstance(nparray, (list, tuple)) else [nparray]
        arrays = [tensor_to_numpy(item) for item in items]
        for item in arrays:
            if not _is_array(item):
                raise TypeError(
                    "data: expected a NumPy array, a tensor, or a list or tuple of them, "
                    f"got {type(item).__name__}; convert nested lists with numpy.asarray"
                )
        for item in arrays:
            header, body = npy_parts(item)
            # An array sent at once is read when it goes out; else it is copied now, so that a later
            # change of it does not reach the send.
            self._arrays.append((header, body if keep_until_sent else bytes(body)))

    def _filepath(self, filepath: Any) -> None:
        if isinstance(filepath, str):
            paths: Sequence[Any] = (filepath,)
        elif isinstance(filepath, Sequence):
            paths = filepath
        else:
            return
        for path in paths:
            if isinstance(path, str):
                self.proto.filepath.append(os.path.abspath(path))

    def update(self, data: Any = None, filepath: Any = None) -> ArrayView:
        """Send, with more arrays (``data``) or file paths (``filepath``) when given; earlier ones go too.

        Raises:
            TypeError: ``data`` holds something that is not an array or a tensor; nothing is sent then.
        """
        if filepath is not None:
            self._filepath(filepath)
        elif data is not None:
            self._data(data, keep_until_sent=True)
        try:
            return Kobj.update(self, False)
        except BaseException:
            # The arrays wait for the next send: from now on they must not follow the caller's changes.
            self._arrays = [(header, bytes(body)) for header, body in self._arrays]
            raise

    @chained
    def read_as_1d_data(self, read_as_1d: bool = False) -> None:
        """Ask the engine to read each array as a one-dimensional vector."""
        self.proto.arrayview.read_as_1d = read_as_1d

    @chained
    def visualize(self, viz: bool = True) -> None:
        """Ask the engine to show the arrays (true) or only to receive them as data."""
        self.proto.arrayview.visualize = viz
