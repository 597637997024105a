import os
import subprocess
import sys

import pytest

import kovix.explain.keras as package


def test_importing_the_package_does_not_load_tensorflow():
    code = "import sys, kovix.explain.keras; print('tensorflow' in sys.modules)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True, timeout=120
    )
    assert out.stdout.strip() == "False"


def test_unknown_name_is_an_import_error():
    with pytest.raises(ImportError, match="cannot import name"):
        from kovix.explain.keras import keras_missing_function  # noqa: F401


@pytest.mark.heavy
def test_offers_the_entry_functions_and_the_rgb_loader():
    from kovix.explain.keras import keras_imaging, saliency_suite

    for name in package.__all__:
        expected = keras_imaging.load_image if name == "load_image" else getattr(saliency_suite, name)
        assert getattr(package, name) is expected
