"""Runs one example's scene-building function on the bundled engine and saves what it built."""

from __future__ import annotations

import os
import sys
import tempfile
from collections.abc import Callable
from typing import Any


def run_and_save(run: Callable[[Any], None], default_name: str) -> None:
    """Launch (or find) the engine, call `run(ctx)`, save the scene to argv[1] or a temp file, print where."""
    import kovix
    from kovix.save import Save

    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), default_name)
    ctx = kovix.Context().launch()
    try:
        run(ctx)
        Save(ctx.socket, out_path)
        print(f"Scene saved to {os.path.abspath(out_path)}")
    finally:
        ctx.close()
