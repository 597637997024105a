"""Explain a small Torch CNN's prediction on a held-out digit with the explainability dashboard.

Run `python examples/explain_digits.py [output.kvx]` once kovix is installed: it trains the CNN for a few
seconds on scikit-learn's bundled digits (32 x 32 RGB, 0-255), explains one held-out digit on the bundled
engine and saves the scene. Other scripts call `run(ctx)` with their own context.
"""

from __future__ import annotations

import os
import sys
import time
from typing import Any

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _digits import digits_cnn, load_digits_images  # noqa: E402
from _scene import run_and_save  # noqa: E402

CLASS_NAMES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
HELD_OUT = 300


def train(images: np.ndarray, labels: np.ndarray, seconds: float) -> Any:
    """The CNN trained for `seconds` on N x H x W x C 0..255 images, scaled to 0..1 as the dashboard does."""
    import torch

    model = digits_cnn(3, 32)
    x = torch.from_numpy(np.ascontiguousarray(images.transpose(0, 3, 1, 2)) / 255.0).float()
    y = torch.from_numpy(labels)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    generator = torch.Generator().manual_seed(0)
    model.train()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for batch in torch.randperm(len(x), generator=generator).split(32):
            optimizer.zero_grad()
            loss = torch.nn.functional.cross_entropy(model(x[batch]), y[batch])
            loss.backward()
            optimizer.step()
            if time.monotonic() > deadline:
                break
    return model.eval()


def run(ctx: Any, train_seconds: float = 5.0) -> None:
    """Train the CNN on the digits, then explain its prediction on a held-out digit on `ctx`."""
    import torch

    from kovix.explainboard import Explainboard

    images, labels = load_digits_images(size=32, channels=3)
    # A model and batches this small run faster on one thread than spread over many (far faster on a
    # busy machine, where spread threads wait for each other).
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        model = train(images[:-HELD_OUT], labels[:-HELD_OUT], train_seconds)
        board = Explainboard(model, ctx)
        digit = images[-1].transpose(2, 0, 1)  # channels x height x width, 0..255
        board.explain_torch(digit, label_class=int(labels[-1]), class_dict=CLASS_NAMES)
    finally:
        torch.set_num_threads(threads)


if __name__ == "__main__":
    run_and_save(run, "kovix-explain-digits.kvx")
