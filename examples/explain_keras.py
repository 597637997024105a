"""Explain a Keras classifier's prediction on a digit and show the maps in the engine.

A tiny tf-keras CNN is trained briefly on scikit-learn's bundled digits (32 x 32 RGB, scaled to [0, 1]);
`kovix.explain.keras` computes a gradient saliency map, Grad-CAM and a LIME mask. The entry functions take
the model, an image batch (N x H x W x C, first image explained), a result directory (created when missing;
files are written there only by the functions that save figures, such as LIME with `visualize=True`) and
the class index.

Run with `python examples/explain_keras.py` (needs the `keras` extra).
"""

from __future__ import annotations

import os
import sys
import tempfile

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")  # the explainers need Keras 2, before TensorFlow loads

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _digits import load_digits_images  # noqa: E402
from _maps import show_maps  # noqa: E402


def train_tiny_cnn(images: np.ndarray, labels: np.ndarray):
    import tensorflow as tf

    tf.keras.utils.set_random_seed(0)
    layers = tf.keras.layers
    model = tf.keras.Sequential(
        [
            layers.Input((32, 32, 3)),
            layers.Conv2D(8, 3, padding="same", activation="relu"),
            layers.Conv2D(16, 3, strides=2, padding="same", activation="relu"),
            layers.GlobalAveragePooling2D(),
            layers.Dense(10, activation="softmax"),
        ]
    )
    model.compile(optimizer=tf.keras.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy")
    model.fit(images, labels, epochs=3, batch_size=64, verbose=0)
    return model


def main(result_dir: str) -> None:
    from kovix.explain.keras import keras_gradcam, keras_vanilla_backprop, lime_keras

    images, labels = load_digits_images(size=32, channels=3)
    model = train_tiny_cnn(images[:300] / 255.0, labels[:300])
    batch = images[300:301] / 255.0  # the model's own input scale
    predicted = int(np.argmax(model.predict(batch, verbose=0)[0]))

    saliency = keras_vanilla_backprop(model, batch, result_dir, predicted)  # H x W
    cams = keras_gradcam(model, batch, result_dir, predicted)  # one map per convolution layer
    # LIME divides pixels by 255 itself: give it 0..255 pixels and a model that takes [0, 1].
    explained, mask = lime_keras(model, images[300:301], result_dir)

    maps = [("input", batch[0]), ("saliency", saliency), ("LIME mask", mask / max(mask.max(), 1))]
    maps += [(f"Grad-CAM {i}", cam) for i, cam in enumerate(cams)]
    show_maps(f"digit {labels[300]}, predicted {predicted}", maps)
    print(f"explained class {predicted} with {len(maps) - 1} maps")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as workdir:
        main(workdir)
