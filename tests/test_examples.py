"""Every script in examples/ runs against a live engine and leaves objects in its scene."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
FRAMEWORK_IMPORTS = (
    "import torch",
    "import tensorflow",
    "kovix.explain",
    "kovix.explainboard",
    "kovix.trainboard",
)


def example_params() -> list:
    params = []
    for path in sorted(EXAMPLES.glob("*.py")):
        if path.name.startswith("_"):
            continue
        heavy = any(marker in path.read_text() for marker in FRAMEWORK_IMPORTS)
        marks = [pytest.mark.engine] + ([pytest.mark.heavy] if heavy else [])
        params.append(pytest.param(path, id=path.stem, marks=marks))
    return params


@pytest.mark.parametrize("script", example_params())
def test_example_runs(script: Path, engine, tmp_path: Path) -> None:
    env = {**os.environ, "KOVIX_ENGINE": engine.endpoint, "MPLBACKEND": "Agg"}
    done = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-4000:]
    # The example used the engine it was pointed at, not one of its own.
    assert engine.dump(), "the example sent nothing to the engine"
