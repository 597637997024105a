"""Train small digit classifiers on scikit-learn's bundled digits with the training dashboard.

A PyTorch CNN trains for 2 epochs and is then evaluated on held-out digits; with TensorFlow present, a
tf-keras CNN (fed pixels in 0..255) does the same beside it. `python examples/train_digits.py [output.kvx]`
launches the engine, trains, saves the scene and prints its path.
"""

from __future__ import annotations

import os
import sys
from typing import Any

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")  # tf-keras (Keras 2) if TensorFlow loads later

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _digits import digits_cnn, digits_keras_cnn, load_digits_images  # noqa: E402
from _scene import run_and_save  # noqa: E402

from kovix.trainboard import Trainboard  # noqa: E402

SIZE = 8
HELD_OUT = 200
CLASS_TABLE = {str(digit): digit for digit in range(10)}


def digits() -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Training and held-out digits: N x SIZE x SIZE x 1 pixels in 0..255 and their labels."""
    images, labels = load_digits_images(size=SIZE, channels=1)
    order = np.random.default_rng(0).permutation(len(images))
    images, labels = images[order], labels[order]
    return images[HELD_OUT:], labels[HELD_OUT:], images[:HELD_OUT], labels[:HELD_OUT]


def run_torch(ctx: Any, train: tuple, test: tuple) -> Trainboard:
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    def loader(images: np.ndarray, labels: np.ndarray, shuffle: bool) -> DataLoader:
        x = torch.from_numpy(np.moveaxis(images, -1, 1) / np.float32(255))
        return DataLoader(TensorDataset(x, torch.from_numpy(labels)), batch_size=32, shuffle=shuffle)

    model = digits_cnn(1, SIZE)
    board = Trainboard(model, ctx, ctx.model())
    train_loader, test_loader = loader(*train, shuffle=True), loader(*test, shuffle=False)
    loss = torch.nn.CrossEntropyLoss()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    board.pytorch_train("cpu", train_loader, optimizer, 2, loss, test_loader, list(CLASS_TABLE), "digits_cnn")
    board.pytorch_inference(
        "cpu", test_loader, loss, CLASS_TABLE, model_name="digits_cnn", debug_data_index=3
    )
    return board


def run_keras(ctx: Any, train: tuple, test: tuple) -> Trainboard:
    model = digits_keras_cnn(1, SIZE)
    board = Trainboard(model, ctx, ctx.model().position(0, -4, 0))
    board.super_panel.set_screen_X(0.335)  # beside the PyTorch frame, not over it
    board.keras_training(
        *train, list(CLASS_TABLE), model_name="digits_keras", batch_size=32, epochs=2, verbose=0
    )
    board.keras_inference(*test, CLASS_TABLE, model_name="digits_keras", debug_data_index=3)
    return board


def run(ctx: Any) -> None:
    """Train and evaluate on the digits in the engine of `ctx`: PyTorch, then tf-keras when importable."""
    train_images, train_labels, test_images, test_labels = digits()
    run_torch(ctx, (train_images, train_labels), (test_images, test_labels))
    try:
        import tensorflow  # noqa: F401
    except ImportError:
        print("TensorFlow is not installed: the Keras part is left out")
        return
    run_keras(ctx, (train_images, train_labels), (test_images, test_labels))


if __name__ == "__main__":
    run_and_save(run, "kovix-train-digits.kvx")
