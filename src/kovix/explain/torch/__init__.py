"""Explanation maps for Torch image classifiers.

Each function loads its module (and Torch with it) on first use, so importing this package is cheap.
"""

import importlib

_FUNCTIONS = {
    "gradcam": "_cam",
    "guided_backprop": "_backprop",
    "guided_gradcam": "_cam",
    "image_generation": "_generation",
    "image_lime": "_lime",
    "integrated_gradients": "_integrated",
    "inverted_representation": "_generation",
    "preprocess_image": "_preprocess",
    "vanilla_backprop": "_backprop",
}

__all__ = sorted(_FUNCTIONS)


def __getattr__(name: str):
    module = _FUNCTIONS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
