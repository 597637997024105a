"""Shared fixtures: a connection that records what is sent."""

from __future__ import annotations

from collections import deque
from typing import Any

import pytest

from kovix.proto import kobj_pb2


class RecordingSocket:
    """Stands in for the engine link: keeps each envelope as it was when handed over.

    Envelopes are serialised at hand-over, so a sender that clears the envelope
    before the connection has taken it shows up as a wrong record.
    """

    def __init__(self) -> None:
        self.sent: list[kobj_pb2.Kobj] = []
        self.debug_flags: list[bool] = []
        self.replies: deque[Any] = deque()

    def add_to_q(self, message: kobj_pb2.Kobj, debug: bool) -> Any:
        record = kobj_pb2.Kobj()
        record.ParseFromString(message.SerializeToString())
        self.sent.append(record)
        self.debug_flags.append(debug)
        return self.replies.popleft() if self.replies else None

    def reply_with(self, *replies: Any) -> None:
        """Queue replies; each send takes the next one."""
        self.replies.extend(replies)

    @property
    def last(self) -> kobj_pb2.Kobj:
        return self.sent[-1]


@pytest.fixture
def recorder() -> RecordingSocket:
    return RecordingSocket()


@pytest.fixture(scope="session")
def tiny_torch_classifier():
    """Factory of tiny seeded Torch CNN classifiers: any input size, `in_channels` x H x W, raw scores."""

    def make(num_classes: int = 10, in_channels: int = 3, seed: int = 0):
        import torch
        from torch import nn

        torch.manual_seed(seed)
        return nn.Sequential(
            nn.Conv2d(in_channels, 6, 3, padding=1),
            nn.ReLU(),
            nn.Conv2d(6, 8, 3, padding=1, stride=2),
            nn.ReLU(),
            nn.AdaptiveAvgPool2d(1),
            nn.Flatten(),
            nn.Linear(8, num_classes),
        ).eval()

    return make


@pytest.fixture(scope="session")
def tiny_keras_classifier():
    """Factory of tiny seeded tf-keras CNN classifiers (functional, softmax output)."""

    def make(num_classes: int = 10, input_shape: tuple = (None, None, 3), seed: int = 0):
        import os

        os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
        import tensorflow as tf

        tf.keras.utils.set_random_seed(seed)
        layers = tf.keras.layers
        inputs = layers.Input(input_shape)
        x = layers.Rescaling(1.0 / 255)(inputs)
        x = layers.Conv2D(4, 3, padding="same", activation="relu", name="conv_a")(x)
        x = layers.Conv2D(8, 3, strides=2, padding="same", activation="relu", name="conv_b")(x)
        x = layers.GlobalAveragePooling2D()(x)
        outputs = layers.Dense(num_classes, activation="softmax")(x)
        return tf.keras.Model(inputs, outputs)

    return make
