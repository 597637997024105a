"""A default explainability-dashboard request on a small Keras CNN against the same request on a Torch
CNN of the same shape, measured in the same run against a bundled engine on a private endpoint.

Both CNNs take a 32 x 32 RGB digit: two convolution blocks (8 and 16 filters, ReLU, 2 x 2 max pooling)
and a 10-class dense head. Each request runs with its default explanations (Torch 7, Keras 9, LIME's
1000 samples among them). Prints the best of a few warm requests in seconds and the ratio Keras / Torch.

Run: python3 bench/bench_dashboards.py [--repeat N]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import matplotlib  # noqa: E402

matplotlib.use("Agg")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from _digits import digits_cnn, digits_keras_cnn, load_digits_images  # noqa: E402

import kovix  # noqa: E402
from kovix.explainboard import Explainboard  # noqa: E402


def best_of(request: Callable[[], object], repeat: int) -> float:
    """Best time of one request, in seconds, after one warm-up request; what the requests print is muted."""
    best = float("inf")
    for attempt in range(repeat + 1):
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            start = time.perf_counter()
            request()
            took = time.perf_counter() - start
        if attempt:
            best = min(best, took)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed requests per framework (default 3)")
    repeat = parser.parse_args().repeat

    import torch

    images, labels = load_digits_images(size=32, channels=3)
    digit = images[-1]  # height x width x channels, 0..255
    torch_model = digits_cnn(3, 32).eval()
    keras_model = digits_keras_cnn(3, 32)

    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)  # the Keras runs write ./test/Image_Lime.png
        ctx = kovix.Context(f"ipc://{workdir}/engine.sock", idle_exit=1).launch()
        try:
            torch_board = Explainboard(torch_model, ctx)
            keras_board = Explainboard(keras_model, ctx)
            torch_seconds = best_of(
                lambda: torch_board.explain_torch(digit.transpose(2, 0, 1), label_class=int(labels[-1])),
                repeat,
            )
            keras_seconds = best_of(
                lambda: keras_board.explain_keras(digit / 255.0, label_class=int(labels[-1])), repeat
            )
            ctx.socket.flush()
        finally:
            ctx.close()

    print(f"torch threads: {torch.get_num_threads()}")
    print(f"Torch default request (7 explanations): {torch_seconds:.3f} s")
    print(f"Keras default request (9 explanations): {keras_seconds:.3f} s")
    print(f"ratio Keras / Torch: {keras_seconds / torch_seconds:.1f}x (goal: at most 4x)")


if __name__ == "__main__":
    main()
