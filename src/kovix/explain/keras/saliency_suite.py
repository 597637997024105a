"""Keras explanation entry functions: one explainer per call, its raw result returned.

Shared arguments:

- ``model``: a Keras image classifier (one row of class scores per image).
- ``img``: an image batch N x H x W x C at the model's own input scale; the first image is explained.
- ``result_dir``: a directory, created when missing; only functions that save figures write there
  (``lime_keras`` with ``visualize``, ``keras_gradcam_gb`` with ``save``).
- ``out_class``: the class to explain; an index past the last class raises ``IndexError``.
- ``loss``: the loss that turns predictions into the class score (default: categorical cross-entropy).

LIME (``lime_keras``) divides pixels by 255 itself: give it 0..255 pixels for a model that takes [0, 1].
Maps are returned as arrays; nothing is sent to the engine (show them with ``ctx.image``).
"""

import os
from collections.abc import Callable

import numpy as np
from PIL import Image

from . import keras_imaging
from .algorithms.keras_gradcam import Keras_gradcam
from .algorithms.keras_integrated_gradients import Keras_IntegratedGradients  # noqa: F401
from .algorithms.keras_saliency import GradientSaliency  # noqa: F401  (offered beside the entry functions)
from .algorithms.lime_keras import Lime
from .algorithms.tf_explain.grad_cam import GradCAM
from .algorithms.tf_explain.gradients_inputs import GradientsInputs
from .algorithms.tf_explain.integrated_gradients import IntegratedGradients
from .algorithms.tf_explain.occlusion_sensitivity import OcclusionSensitivity
from .algorithms.tf_explain.smoothgrad import SmoothGrad
from .algorithms.tf_explain.vanilla_gradients import VanillaGradients
from .algorithms.vbp_keras import VisualBackprop


def show_image(
    image: np.ndarray, result_dir: str, grayscale: object = False, ax=None, title: str = ""
) -> None:
    """As `keras_imaging.show_image`, colour by default."""
    keras_imaging.show_image(image, result_dir, grayscale, ax, title)


def load_image(file_path: str, /) -> np.ndarray:
    """Pixels of an image file in its own mode, shifted down by 127.5."""
    with Image.open(file_path) as opened:
        return np.asarray(opened) - 127.5


def _make_result_dir(result_dir: str) -> None:
    if not os.path.exists(result_dir):
        try:
            os.mkdir(result_dir)
        except FileExistsError:
            pass


def keras_vanilla_backprop(model, img, result_dir: str, out_class: int, loss: Callable | None = None):
    """Gradient saliency map of the batch's first image."""
    _make_result_dir(result_dir)
    return VanillaGradients().explain(img, model, out_class, False, loss)[0]


def keras_guided_backprop(model, img, result_dir: str, out_class: int, loss: Callable | None = None):
    """Guided backpropagation map of the batch's first image."""
    _make_result_dir(result_dir)
    return VanillaGradients().explain(img, model, out_class, True, loss)[0]


def keras_integrated_grad(model, img, result_dir: str, out_class: int, loss: Callable | None = None):
    """Integrated-gradients map (10 steps) of the batch's first image."""
    _make_result_dir(result_dir)
    return IntegratedGradients().explain(img, model, out_class, n_steps=10, loss=loss)[0]


def keras_smoothgrad(
    model,
    img,
    result_dir: str,
    out_class: int,
    num_samples: int = 5,
    noise: float = 1.0,
    loss: Callable | None = None,
):
    """SmoothGrad map of the batch's first image."""
    _make_result_dir(result_dir)
    return SmoothGrad().explain(img, model, out_class, num_samples, noise, loss=loss)[0]


def keras_gradximage(
    model, img, result_dir: str, out_class: int, use_guided_grads: bool = False, loss: Callable | None = None
):
    """Gradient-times-input map of the batch's first image."""
    _make_result_dir(result_dir)
    return GradientsInputs().explain(img, model, out_class, use_guided_grads, loss)[0]


def keras_gradcam(model, img, result_dir: str, out_class: int, loss: Callable | None = None):
    """Grad-CAM maps, one per plain Conv2D layer (nested models' included) in call order: one for each
    convolution node of the model view. Depthwise, separable and transposed convolutions get none."""
    _make_result_dir(result_dir)
    return GradCAM().explain(img, model, out_class, layer_name=None, use_guided_grads=False, loss=loss)


def keras_guided_gradcam(model, img, result_dir: str, out_class: int, loss: Callable | None = None):
    """Guided Grad-CAM maps, one per plain Conv2D layer (nested models' included) in call order: one for each
    convolution node of the model view. Depthwise, separable and transposed convolutions get none."""
    _make_result_dir(result_dir)
    return GradCAM().explain(img, model, out_class, layer_name=None, use_guided_grads=True, loss=loss)


def keras_occlusion_sensitivity(
    model, img, result_dir: str, out_class: int, patch_size: int = 16, postprocess_fn: Callable | None = None
):
    """Occlusion-sensitivity map of the batch's first image."""
    _make_result_dir(result_dir)
    return OcclusionSensitivity().explain(img, model, out_class, patch_size, postprocess_fn)[0]


def keras_visual_back_prop(model, x, result_dir: str, smoothing: object = False):
    """Visual-backpropagation mask of `x[0]`, smoothed when `smoothing` is true."""
    _make_result_dir(result_dir)
    explainer = VisualBackprop(model)
    if smoothing:
        return explainer.get_smoothed_mask(x[0])
    return explainer.get_mask(x[0])


def keras_gradcam_gb(
    model, img_path: str, layer_name: str, result_dir: str, cls: int = -1, save: bool = True
):
    """(Grad-CAM, guided backpropagation, guided Grad-CAM) of an image file."""
    _make_result_dir(result_dir)
    gradcam = Keras_gradcam(model=model)
    guided_model = gradcam.build_guided_model()
    cam, guided_backprop, guided_cam = gradcam.compute_saliency(
        model, guided_model, img_path, layer_name=layer_name, result_dir=result_dir, cls=cls, save=save
    )
    return cam, guided_backprop, guided_cam


def lime_keras(model, img_path, result_dir: str, visualize: object = False):
    """(explained image, mask) of LIME for an image path or an image batch."""
    _make_result_dir(result_dir)
    temp, mask = Lime().image_lime(img_path, model=model, result_dir=result_dir, visualize=bool(visualize))
    return temp, mask
