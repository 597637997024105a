"""Shared fixtures: a connection that records what is sent, a live headless engine, tiny classifiers.

The engine binary is the one `Context().launch()` starts (KOVIX_ENGINE_BIN, the installed one, PATH), else the
build at <repo>/build/engine/kovix-engine (`cmake -S engine -B build/engine && cmake --build build/engine`).
"""

from __future__ import annotations

import contextlib
import json
import subprocess
import time
from collections import deque
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from kovix.context import find_engine_binary
from kovix.proto import kobj_pb2
from kovix.socket import Socket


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


REPO = Path(__file__).resolve().parents[1]


def engine_binary() -> str | None:
    found = find_engine_binary()
    if found:
        return found
    built = REPO / "build" / "engine" / "kovix-engine"
    return str(built) if built.is_file() else None


@dataclass
class LiveEngine:
    """A running kovix-engine, its endpoint, and a connection to it."""

    binary: str
    endpoint: str
    process: subprocess.Popen
    socket: Socket
    log: Path  # the engine's standard error (a file, so that a chatty engine never blocks on a full pipe)

    def run(self, *command: str) -> str:
        """Run a client command of the engine (dump, release, ping) and return its output."""
        done = subprocess.run(
            [self.binary, *command, "--endpoint", self.endpoint],
            capture_output=True,
            text=True,
            timeout=10,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    def dump(self) -> dict[int, dict[str, Any]]:
        """The engine's scene, object id -> object as JSON, in creation order, once every send is answered."""
        self.socket.flush()
        scene = json.loads(self.run("dump"))
        return {int(k["id"]): k for k in scene.get("kobj_pack", [])}

    def stop(self) -> None:
        try:
            with contextlib.suppress(ConnectionError):  # a test may have stopped the engine itself
                self.socket.close()
        finally:  # a refusal left unraised is still told, and the engine still ends
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()


@pytest.fixture
def start_engine(tmp_path: Path) -> Iterator[Callable[..., LiveEngine]]:
    """Start kovix-engine (by default on a fresh ipc endpoint, with `--auto-release`)."""
    binary = engine_binary()
    if binary is None:
        pytest.skip("kovix-engine is not built (see tests/conftest.py)")
    started: list[LiveEngine] = []

    def start(
        *extra: str, auto_release: bool = True, timeout: float = 2.0, endpoint: str | None = None
    ) -> LiveEngine:
        endpoint = endpoint or f"ipc://{tmp_path}/engine{len(started)}.sock"
        args = [binary, "--endpoint", endpoint, "--max-message-bytes", str(1 << 20), *extra]
        if auto_release:
            args.append("--auto-release")
        log = tmp_path / f"engine{len(started)}.log"
        with log.open("wb") as err:
            process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
        live = LiveEngine(binary, endpoint, process, Socket(endpoint, timeout=timeout), log)
        started.append(live)
        deadline = time.monotonic() + 10
        while not live.socket.ping(0.2):
            if process.poll() is not None or time.monotonic() > deadline:
                live.stop()
                pytest.fail(f"kovix-engine did not start: {log.read_text(errors='replace')}")
        return live

    yield start
    with contextlib.ExitStack() as stops:  # each one stops, whatever the others raise
        for live in started:
            stops.callback(live.stop)


@pytest.fixture
def engine(start_engine: Callable[..., LiveEngine]) -> LiveEngine:
    return start_engine()
