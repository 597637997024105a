"""scikit-learn's bundled digits as small images for the demo and examples (no download)."""

from __future__ import annotations

from typing import Any

import numpy as np


def load_digits_images(size: int = 32, channels: int = 3) -> tuple[np.ndarray, np.ndarray]:
    """(images, labels): N x size x size x channels float32 pixels in 0..255, and the digit of each.

    The 8x8 digits (values 0..16) are upscaled by nearest neighbour.
    """
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = digits.images.astype(np.float32) * (255.0 / 16.0)
    rows = (np.arange(size) * 8) // size
    images = images[:, rows][:, :, rows]
    images = np.repeat(images[..., None], channels, axis=-1)
    return images, digits.target.astype(np.int64)


def digits_cnn(channels: int, size: int) -> Any:
    """A small seeded Torch CNN for size x size digits of `channels` channels: two conv blocks, a head."""
    import torch
    from torch import nn

    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(channels, 8, 3, padding=1),
        nn.ReLU(),
        nn.MaxPool2d(2),
        nn.Conv2d(8, 16, 3, padding=1),
        nn.ReLU(),
        nn.MaxPool2d(2),
        nn.Flatten(),
        nn.Linear(16 * (size // 4) ** 2, 10),
    )


def digits_keras_cnn(channels: int, size: int) -> Any:
    """The same CNN in tf-keras, compiled, for size x size x channels digits in 0..255: its first layer
    rescales them to [0, 1] (the explainability dashboard hands a Keras model pixels on the scale 0 to 255).
    """
    import tensorflow as tf

    tf.keras.utils.set_random_seed(0)
    layers = tf.keras.layers
    inputs = layers.Input((size, size, channels))
    x = layers.Rescaling(1.0 / 255)(inputs)
    x = layers.Conv2D(8, 3, padding="same", activation="relu")(x)
    x = layers.MaxPooling2D()(x)
    x = layers.Conv2D(16, 3, padding="same", activation="relu")(x)
    x = layers.MaxPooling2D()(x)
    x = layers.Flatten()(x)
    model = tf.keras.Model(inputs, layers.Dense(10, activation="softmax")(x))
    model.compile(optimizer=tf.keras.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy")
    return model
