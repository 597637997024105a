"""Show captioned explanation maps in a row inside a new panel (shared by the explanation examples)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

import kovix


def show_maps(title: str, maps: Sequence[tuple[str, Any]]) -> None:
    """Launch a context, make a panel called ``title`` and send each (caption, H x W (x C) map) in a row."""
    ctx = kovix.Context().launch()
    try:
        board = ctx.panel(title, width=1.0, height=1.0)
        board.update()
        for column, (caption, array) in enumerate(maps):
            x = -6 + 3 * column
            image = ctx.image(np.asarray(array, dtype=np.float32)).position(x, 0, 0)
            label = ctx.text(caption).font_size(0.3).position(x, -1.5, 0)
            board.add_kobj(image)
            board.add_kobj(label)
            image.update()
            label.update()
    finally:
        ctx.close()
