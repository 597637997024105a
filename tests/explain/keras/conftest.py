"""Tiny seeded Keras models and image files for the Keras explainability tests."""

import os

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")

import matplotlib  # noqa: E402

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402


@pytest.fixture(scope="session")
def tf():
    import tensorflow

    return tensorflow


@pytest.fixture(scope="session")
def tiny_cnn(tf):
    """32x32x3 -> Conv2D 32x32x4 -> Conv2D (stride 2) 16x16x8 -> GAP -> Dense softmax over 10 classes."""
    tf.keras.utils.set_random_seed(0)
    layers = tf.keras.layers
    inputs = layers.Input((32, 32, 3))
    x = layers.Conv2D(4, 3, padding="same", activation="relu", name="conv_a")(inputs)
    x = layers.Conv2D(8, 3, strides=2, padding="same", activation="relu", name="conv_b")(x)
    x = layers.GlobalAveragePooling2D()(x)
    outputs = layers.Dense(10, activation="softmax")(x)
    return tf.keras.Model(inputs, outputs)


@pytest.fixture
def image_batch():
    return np.random.default_rng(0).uniform(0, 1, (1, 32, 32, 3)).astype(np.float32)


class FastPredict:
    """A model whose `predict` is a plain eager call (Keras' own `predict` costs ~50 ms a batch)."""

    def __init__(self, model):
        self.model = model

    def predict(self, batch):
        return self.model(np.asarray(batch, np.float32), training=False).numpy()


@pytest.fixture
def fast_model(tiny_cnn):
    return FastPredict(tiny_cnn)


@pytest.fixture
def write_image(tmp_path):
    """Writes a random image of the given Pillow mode and (width, height) and returns its path."""

    def write(mode="RGB", size=(32, 32), name="image.png"):
        channels = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
        pixels = np.random.default_rng(1).integers(0, 256, (size[1], size[0], channels), dtype=np.uint8)
        path = tmp_path / name
        Image.fromarray(pixels.squeeze(-1) if channels == 1 else pixels).save(path)
        return str(path)

    return write
