"""A live headless engine for the integration tests.

The binary is the one `Context().launch()` starts (KOVIX_ENGINE_BIN, the installed one, PATH), else the
build at <repo>/build/engine/kovix-engine (`cmake -S engine -B build/engine && cmake --build build/engine`).
"""

from __future__ import annotations

import json
import subprocess
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from kovix.context import find_engine_binary
from kovix.socket import Socket

REPO = Path(__file__).resolve().parents[2]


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
        """The engine's scene, object id -> object as JSON, in creation order."""
        scene = json.loads(self.run("dump"))
        return {int(k["id"]): k for k in scene.get("kobj_pack", [])}

    def stop(self) -> None:
        self.socket.close()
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
        pytest.skip("kovix-engine is not built (see tests/integration/conftest.py)")
    started: list[LiveEngine] = []

    def start(
        *extra: str, auto_release: bool = True, timeout: float = 2.0, endpoint: str | None = None
    ) -> LiveEngine:
        endpoint = endpoint or f"ipc://{tmp_path}/engine{len(started)}.sock"
        args = [binary, "--endpoint", endpoint, "--max-message-bytes", str(1 << 20), *extra]
        if auto_release:
            args.append("--auto-release")
        process = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        live = LiveEngine(binary, endpoint, process, Socket(endpoint, timeout=timeout))
        started.append(live)
        deadline = time.monotonic() + 10
        while not live.socket.ping(0.2):
            if process.poll() is not None or time.monotonic() > deadline:
                live.stop()
                pytest.fail(f"kovix-engine did not start: {process.stderr.read().decode(errors='replace')}")
        return live

    yield start
    for live in started:
        live.stop()


@pytest.fixture
def engine(start_engine: Callable[..., LiveEngine]) -> LiveEngine:
    return start_engine()
