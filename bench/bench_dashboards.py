"""A default explainability-dashboard request on a small Keras CNN against the same request on a Torch
CNN of the same shape, measured in the same run against a bundled engine on a private endpoint.

Both CNNs take a 32 x 32 RGB digit: two convolution blocks (8 and 16 filters, ReLU, 2 x 2 max pooling)
and a 10-class dense head. Each request runs with its default explanations (Torch 7, Keras 9, LIME's
1000 samples among them). Prints the best of a few warm requests in seconds and the ratio Keras / Torch.
On a busy machine, `--threads 1` keeps both frameworks from waiting on their own spread threads.

Run: python3 bench/bench_dashboards.py [--repeat N] [--threads N]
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


def best_times(requests: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    """Best time of one request of each kind, in seconds, after one warm-up request each.

    The kinds take turns, so that both meet the same load of the machine; what they print is muted.
    """
    best = dict.fromkeys(requests, float("inf"))
    for attempt in range(repeat + 1):
        for kind, request in requests.items():
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                start = time.perf_counter()
                request()
                took = time.perf_counter() - start
            if attempt:
                best[kind] = min(best[kind], took)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed requests per framework (default 3)")
    parser.add_argument(
        "--threads", type=int, default=0, help="threads of each framework (default: each framework's own)"
    )
    options = parser.parse_args()

    import tensorflow as tf
    import torch

    if options.threads:
        torch.set_num_threads(options.threads)
        tf.config.threading.set_intra_op_parallelism_threads(options.threads)
        tf.config.threading.set_inter_op_parallelism_threads(options.threads)

    images, labels = load_digits_images(size=32, channels=3)
    digit = images[-1]  # height x width x channels, 0..255
    label = int(labels[-1])
    torch_model = digits_cnn(3, 32).eval()
    keras_model = digits_keras_cnn(3, 32)

    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)  # the Keras runs write ./test/Image_Lime.png
        ctx = kovix.Context(f"ipc://{workdir}/engine.sock", idle_exit=1).launch()
        try:
            torch_board = Explainboard(torch_model, ctx)
            keras_board = Explainboard(keras_model, ctx)
            best = best_times(
                {
                    "torch": lambda: torch_board.explain_torch(digit.transpose(2, 0, 1), label_class=label),
                    "keras": lambda: keras_board.explain_keras(digit / 255.0, label_class=label),
                },
                options.repeat,
            )
            ctx.socket.flush()
        finally:
            ctx.close()

    print(f"threads: Torch {torch.get_num_threads()}, TensorFlow {options.threads or 'its own'}")
    print(f"Torch default request (7 explanations): {best['torch']:.3f} s")
    print(f"Keras default request (9 explanations): {best['keras']:.3f} s")
    print(f"ratio Keras / Torch: {best['keras'] / best['torch']:.1f}x (goal: at most 4x)")


if __name__ == "__main__":
    main()
