"""Scene object: arrays handed to the engine as NPY bytes or as file paths."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from kovix.arrayview_utils import np_to_binary, tensor_to_numpy
from kovix.render.kobj import Kobj, chained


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
        self.proto.arrayview.visualize = True
        if filepath is not None:
            self._filepath(filepath)
        elif data is not None:
            self._data(data)

    def _clear_data(self) -> None:
        del self.proto.arrayview.np_array[:]
        self.proto.arrayview.visualize = False

    def _data(self, nparray: Any) -> None:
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
            self.proto.arrayview.np_array.append(np_to_binary(item).getvalue())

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
            self._data(data)
        return Kobj.update(self, False)

    @chained
    def read_as_1d_data(self, read_as_1d: bool = False) -> None:
        """Ask the engine to read each array as a one-dimensional vector."""
        self.proto.arrayview.read_as_1d = read_as_1d

    @chained
    def visualize(self, viz: bool = True) -> None:
        """Ask the engine to show the arrays (true) or only to receive them as data."""
        self.proto.arrayview.visualize = viz
