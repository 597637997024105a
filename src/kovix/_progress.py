"""Progress of long work on standard error, shown only when standard error is a terminal."""

from __future__ import annotations

import sys
import time
from types import TracebackType
from typing import TextIO


class Progress:
    """One progress line, rewritten in place: ``label: done/total`` (or ``label ...`` without a total).

    Nothing is written unless ``stream`` (standard error by default) is a terminal, so logs, pipes and
    tests see no output. Standard output is never touched. Use as a context manager: leaving it ends
    the line with the elapsed time.
    """

    def __init__(self, label: str, total: int | None = None, stream: TextIO | None = None) -> None:
        self.label = label
        self.total = total
        self.done = 0
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = _is_terminal(self.stream)
        self._start = time.monotonic()
        self._shown = ""

    def __enter__(self) -> Progress:
        self._show()
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close(failed=kind is not None)

    def advance(self, steps: int = 1) -> None:
        """Count ``steps`` more units of work done and redraw the line."""
        self.done += steps
        self._show()

    def close(self, failed: bool = False) -> None:
        """End the line with the elapsed time (or "stopped" when the work failed)."""
        if not self.enabled:
            return
        elapsed = time.monotonic() - self._start
        end = "stopped" if failed else f"done in {elapsed:.1f} s"
        self._write(f"{self._text()} {end}\n")
        self.enabled = False

    def _text(self) -> str:
        if self.total:
            return f"{self.label}: {min(self.done, self.total)}/{self.total}"
        return f"{self.label} ..."

    def _show(self) -> None:
        if not self.enabled:
            return
        text = self._text()
        if text != self._shown:
            self._shown = text
            self._write(text)

    def _write(self, text: str) -> None:
        self.stream.write("\r" + text)
        self.stream.flush()


def _is_terminal(stream: TextIO) -> bool:
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty and isatty())
    except ValueError:  # a closed stream
        return False
