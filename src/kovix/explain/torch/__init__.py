"""Explanation maps for Torch image classifiers."""

from kovix.explain.torch._backprop import guided_backprop, vanilla_backprop
from kovix.explain.torch._cam import gradcam, guided_gradcam
from kovix.explain.torch._generation import image_generation, inverted_representation
from kovix.explain.torch._integrated import integrated_gradients
from kovix.explain.torch._lime import image_lime
from kovix.explain.torch._preprocess import preprocess_image

__all__ = [
    "gradcam",
    "guided_backprop",
    "guided_gradcam",
    "image_generation",
    "image_lime",
    "integrated_gradients",
    "inverted_representation",
    "preprocess_image",
    "vanilla_backprop",
]
