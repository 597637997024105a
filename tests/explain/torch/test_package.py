"""Importing kovix.explain.torch loads no framework; a function loads what it needs on first use."""

import subprocess
import sys

import pytest

HEAVY = ("torch", "torchvision", "tensorflow", "lime", "onnx", "sklearn", "skimage", "matplotlib")


def modules_after(code: str) -> set[str]:
    probe = f"{code}\nimport sys\nprint(' '.join(m.split('.')[0] for m in sys.modules))"
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split()) & set(HEAVY)


def test_import_loads_no_framework():
    assert modules_after("import kovix.explain.torch") == set()


@pytest.mark.heavy
def test_first_use_loads_only_what_the_function_needs():
    loaded = modules_after("import kovix.explain.torch as k\nk.vanilla_backprop")
    assert "torch" in loaded and not loaded & {"lime", "onnx", "sklearn", "tensorflow"}


def test_unknown_name_is_an_attribute_error():
    import kovix.explain.torch as explain

    assert "gradcam" in dir(explain)
    with pytest.raises(AttributeError, match="no_such_map"):
        explain.no_such_map  # noqa: B018
