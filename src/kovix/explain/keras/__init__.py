"""Keras explanation entry functions and the image loader, each loaded on first use."""

import importlib
import os

# The pruning toolkit and the explainers need Keras 2; this must hold before TensorFlow loads.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")

_ENTRY_FUNCTIONS = (
    "keras_vanilla_backprop",
    "keras_guided_backprop",
    "keras_integrated_grad",
    "keras_smoothgrad",
    "keras_gradximage",
    "keras_gradcam",
    "keras_guided_gradcam",
    "keras_occlusion_sensitivity",
    "keras_visual_back_prop",
    "keras_gradcam_gb",
    "lime_keras",
)

__all__ = [*_ENTRY_FUNCTIONS, "load_image"]


def __getattr__(name: str):
    if name in _ENTRY_FUNCTIONS:
        module = importlib.import_module(".saliency_suite", __name__)
    elif name == "load_image":
        module = importlib.import_module(".keras_imaging", __name__)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
