"""Explain a small tf-keras CNN's prediction on a held-out digit with the explainability dashboard.

The dashboard feeds a Keras model pixel values on the scale 0 to 255: it takes an image array in [0, 1]
and multiplies it by 255. The CNN therefore starts with a `Rescaling(1 / 255)` layer and is trained on the
digits at 0..255, so that it sees the dashboard's input as it saw its training data. (A model trained on
[0, 1] inputs without such a layer would see every picture as nearly white.)

Run `python examples/explain_digits_keras.py [output.kvx]` once kovix is installed with the `keras` extra:
it trains the CNN for two epochs on scikit-learn's bundled digits (32 x 32 RGB), explains one held-out digit
on the bundled engine and saves the scene (the Keras explanations also write their LIME plot to
./test/Image_Lime.png). Other scripts call `run(ctx)` with their own context.
"""

from __future__ import annotations

import os
import sys
from typing import Any

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")  # tf-keras (Keras 2), before TensorFlow loads

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _digits import digits_keras_cnn, load_digits_images  # noqa: E402
from _scene import run_and_save  # noqa: E402

CLASS_NAMES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
HELD_OUT = 300


def run(ctx: Any, epochs: int = 2) -> Any:
    """Train the CNN on the digits, explain its prediction on a held-out digit on `ctx`; return the board."""
    from kovix.explainboard import Explainboard

    images, labels = load_digits_images(size=32, channels=3)  # N x 32 x 32 x 3, 0..255
    model = digits_keras_cnn(3, 32)
    model.fit(images[:-HELD_OUT], labels[:-HELD_OUT], epochs=epochs, batch_size=32, verbose=0)
    board = Explainboard(model, ctx)
    digit = images[-1] / 255.0  # height x width x channels in [0, 1]: the model gets it back at 0..255
    board.explain_keras(digit, label_class=int(labels[-1]), class_dict=CLASS_NAMES)
    return board


if __name__ == "__main__":
    run_and_save(run, "kovix-explain-digits-keras.kvx")
