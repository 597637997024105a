"""Keras explanation maps on one 224x224 image with a small CNN, as maps per second and as ratios to
one plain forward pass of the same model measured in the same run.

Every entry function of the Keras suite runs with the dashboard's defaults; Grad-CAM counts one map
per convolution layer. LIME scores its 1000 samples through the model's own `predict`.

Run: python3 bench/bench_keras_explain.py
"""

from __future__ import annotations

import os
import tempfile
import time
from collections.abc import Callable

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import matplotlib  # noqa: E402

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from kovix.explain.keras import saliency_suite as suite  # noqa: E402


def small_cnn() -> tf.keras.Model:
    tf.keras.utils.set_random_seed(0)
    layers = tf.keras.layers
    inputs = layers.Input((224, 224, 3))
    x = layers.Conv2D(8, 3, strides=2, padding="same", activation="relu")(inputs)
    x = layers.Conv2D(16, 3, strides=2, padding="same", activation="relu")(x)
    x = layers.Conv2D(32, 3, strides=2, padding="same", activation="relu")(x)
    x = layers.GlobalAveragePooling2D()(x)
    return tf.keras.Model(inputs, layers.Dense(10, activation="softmax")(x))


def best_of(fn: Callable[[], object], repeat: int) -> float:
    """Best time of one call, in seconds, after one warm-up call."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    model = small_cnn()
    img = np.random.default_rng(0).uniform(0, 1, (1, 224, 224, 3)).astype(np.float32)
    out = tempfile.mkdtemp()
    runs = {
        "vanilla_backprop": (1, lambda: suite.keras_vanilla_backprop(model, img, out, 3)),
        "guided_backprop": (1, lambda: suite.keras_guided_backprop(model, img, out, 3)),
        "integrated_grad": (1, lambda: suite.keras_integrated_grad(model, img, out, 3)),
        "smoothgrad": (1, lambda: suite.keras_smoothgrad(model, img, out, 3)),
        "gradximage": (1, lambda: suite.keras_gradximage(model, img, out, 3)),
        "occlusion_sensitivity": (1, lambda: suite.keras_occlusion_sensitivity(model, img, out, 3)),
        "gradcam": (3, lambda: suite.keras_gradcam(model, img, out, 3)),
        "guided_gradcam": (3, lambda: suite.keras_guided_gradcam(model, img, out, 3)),
        "visual_back_prop": (1, lambda: suite.keras_visual_back_prop(model, img, out)),
        "lime": (1, lambda: suite.lime_keras(model, (img * 255).astype(np.uint8), out)),
    }
    forward = best_of(lambda: model(img, training=False), repeat=20)
    print(f"baseline forward pass: {forward * 1e3:.2f} ms")
    print(f"{'map':<24}{'ms/call':>10}{'maps/s':>10}{'x forward':>12}")
    for name, (maps, run) in runs.items():
        seconds = best_of(run, repeat=1 if name == "lime" else 5)
        print(f"{name:<24}{seconds * 1e3:>10.1f}{maps / seconds:>10.2f}{seconds / forward:>12.1f}")


if __name__ == "__main__":
    main()
