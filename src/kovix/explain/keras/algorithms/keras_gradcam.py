"""Grad-CAM, guided backpropagation and guided Grad-CAM of one image file."""

import os

import numpy as np
import tensorflow as tf
from PIL import Image

from .._maps import to_uint8, unit_scale
from ._gradients import guided_model, input_gradients, is_conv2d
from .tf_explain.grad_cam import GradCAM


class Keras_gradcam:
    """The three Grad-CAM maps of a Keras classifier for one image file."""

    def __init__(self, model: tf.keras.Model) -> None:
        self.model = model

    def build_guided_model(self) -> tf.keras.Model:
        """A copy of the model whose ReLUs back-propagate only positive gradients."""
        return guided_model(self.model)

    def compute_saliency(
        self,
        model: tf.keras.Model,
        guided_model: tf.keras.Model,
        img_path: str,
        layer_name: str | None = None,
        result_dir: str = ".",
        cls: int = -1,
        save: bool = True,
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(Grad-CAM H x W, guided backpropagation H x W x C, guided Grad-CAM H x W x C) for class `cls`.

        The image is read as RGB, resized to the model's input size and scaled into [0, 1]; `cls` -1 takes
        the most probable class, `layer_name` None the last convolution layer. With `save` the maps go to
        "gradcam.png", "guided_backprop.png" and "guided_gradcam.png" in `result_dir`.
        """
        batch = _load_batch(img_path, model)
        if cls == -1:
            cls = int(np.argmax(model(batch, training=False)[0]))
        if layer_name is None:
            layer_name = [layer for layer in model.layers if is_conv2d(layer)][-1].name
        gradcam = GradCAM().explain(batch, model, cls, layer_name=layer_name)[0]
        guided_backprop = input_gradients(guided_model, batch, cls)[0]
        guided_gradcam = guided_backprop * gradcam[..., None]
        if save:
            for name, saliency in (
                ("gradcam", gradcam),
                ("guided_backprop", guided_backprop),
                ("guided_gradcam", guided_gradcam),
            ):
                pixels = to_uint8(255 * unit_scale(saliency[None])[0])
                Image.fromarray(pixels).save(os.path.join(result_dir, name + ".png"))
        return gradcam, guided_backprop, guided_gradcam


def _load_batch(img_path: str, model: tf.keras.Model) -> np.ndarray:
    height, width = model.input_shape[1:3]
    with Image.open(img_path) as opened:
        image = opened.convert("RGB")
        if height is not None and width is not None:
            image = image.resize((width, height))
        return np.asarray(image, dtype=np.float32)[None] / 255.0
