"""Cuts: an exception raised at a chosen line of the engine link, as Ctrl-C or a signal handler may."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator


class Cut(BaseException):
    """Stands for KeyboardInterrupt (or any exception a signal handler raises)."""


@contextlib.contextmanager
def cut_at_line(number: int, also: tuple[str, ...] = ()) -> Iterator[list[int]]:
    """Raise Cut at the ``number``-th line run inside the link (kovix.socket, kovix._link) and in files
    whose path holds one of ``also``, counted in the yielded list."""
    seen = [0]

    def local(frame, event, arg):
        if event == "line":
            seen[0] += 1
            if seen[0] == number:
                raise Cut
        return local

    def tracer(frame, event, arg):
        name = frame.f_code.co_filename
        inside = name.endswith("kovix/socket.py") or "/kovix/_link/" in name
        return local if inside or any(part in name for part in also) else None

    sys.settrace(tracer)
    try:
        yield seen
    finally:
        sys.settrace(None)
