"""Table: a CSV file that the engine reads by path and shows as a table."""

from __future__ import annotations

import copy as _copy
import numbers
import os
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np

from kovix.render._args import put
from kovix.render.kobj import Kobj, chained

_PAYLOAD_FIELDS = ("header", "custom_header", "custom_column_int", "custom_column_str", "custom_row")


def _count_lines(path: str) -> int:
    # Text mode reads LF, CR and CR LF alike as line ends.
    with open(path) as handle:
        return sum(1 for _ in handle)


class Table(Kobj):
    """A table that the engine reads from a CSV file; the object sends the file's absolute path.

    Choose rows with an index or slice (``table[-2:]`` selects the last two rows), columns with ``column``
    and the header row with ``header``.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        filepath: the CSV file (read once here, to count its rows).

    Raises:
        OSError: the file cannot be read.
    """

    def __init__(self, nsocket: Any, filepath: str | None = None) -> None:
        super().__init__(nsocket, Table.get_type())
        self.proto.table.header.value = 0
        if filepath is not None:
            self._filepath(filepath)

    def _filepath(self, filepath: str = "") -> None:
        self.abs_path = os.path.abspath(filepath)
        lines = _count_lines(self.abs_path)
        self.num_rows = lines - 1
        self.proto.filepath.append(self.abs_path)

    @chained
    def header(self, header: Any = "infer", names: Iterable[str] = ()) -> None:
        """Choose the header row: "infer" (the first row), a row number, or None (no header row).

        Args:
            header: "infer", a row number, or None.
            names: column names to show in place of the file's header.

        A header of another kind or names that are not all str print a "TypeError: ..." line and are not
        written.
        """
        payload = self.proto.table
        if header is None:
            payload.ClearField("header")
        elif isinstance(header, str):
            put(payload.header, "value", 0)
        elif isinstance(header, numbers.Integral):
            put(payload.header, "value", int(header))
        else:
            print("TypeError: Header should be a integer or None")
        names = list(names)
        if all(isinstance(name, str) for name in names):
            payload.custom_header.extend(names)
        else:
            print("TypeError: Names should be a list of strings")

    @chained
    def column(self, usecols: Sequence[str] | Sequence[int] = ()) -> Table | None:
        """Show only the columns ``usecols``, given all by name (str) or all by position (int).

        A mixed list prints "TypeError: Usecols should be a list of strings or integers exclusively" and
        selects no column.
        """
        if not usecols:
            return self
        cols = list(usecols)
        payload = self.proto.table
        if all(isinstance(col, str) for col in cols):
            payload.custom_column_str.extend(cols)
        elif all(isinstance(col, numbers.Integral) for col in cols):
            payload.custom_column_int.extend(int(col) for col in cols)  # type: ignore[call-overload]
        else:
            print("TypeError: Usecols should be a list of strings or integers exclusively")
            payload.ClearField("custom_column_int")
            payload.ClearField("custom_column_str")
            return self
        return None

    def __getitem__(self, item: Any) -> None:
        rows = np.arange(self.num_rows)[item]
        self.proto.table.custom_row.extend(int(row) for row in np.ravel(rows))
        self.proto.filepath.append(self.abs_path)

    def clone(self) -> Table:
        """A second handle on the same envelope, under a new unique name that the envelope carries."""
        twin = _copy.copy(self)
        twin.set_random_unique_name()
        return twin

    def _clear_data(self) -> None:
        payload = self.proto.table
        payload.SetInParent()
        for field in _PAYLOAD_FIELDS:
            payload.ClearField(field)
