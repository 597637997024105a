"""Model views: show a Torch, ONNX or Keras model and its input image in the engine's scene."""

from __future__ import annotations

import time
from typing import Any

import numpy as np

import kovix as kvx
import kovix.utils as kutils

__all__ = ["KerasViz", "KovixViz", "OnnxViz", "TorchViz"]

IMAGE_POSITION = (-10.0, 2.5, 0.0)
IMAGE_SCALE = (0.25, 0.25, 0.0)


class KovixViz:
    """Opens an engine context with an input image object and a model object.

    Constructing a view clears the engine's whole scene (``wipe_scene``): make views before the rest of
    the scene. The view's context is not launched: an engine must already answer (or call
    ``view.context.launch()``).
    """

    def __init__(self) -> None:
        self.context = kvx.Context()
        self.iimage = self.context.image().position(*IMAGE_POSITION).scale(*IMAGE_SCALE)
        self.vmodel = self.context.model()
        self.context.wipe_scene()

    def show_input(self, inputs: Any) -> None:
        """Send the first image of a batch × channels × height × width tensor."""
        first = inputs[0, :, :, :]
        np_image = np.moveaxis(first.detach().cpu().numpy(), 0, -1)
        remapped = kutils.remap(np_image)
        self.iimage.position(*IMAGE_POSITION).scale(*IMAGE_SCALE).update(data=remapped)


def _pause(sleep: float | None) -> None:
    if sleep is not None:
        time.sleep(sleep)


def _send(model: Any, debug: bool) -> None:
    if debug:
        model.debug()
    else:
        model.update()


class TorchViz(KovixViz):
    """A Torch module and its input tensors."""

    def create_torch_model(self, model: Any, inputs: Any) -> None:
        """Export ``model`` to ONNX with ``inputs`` as its example input and send it."""
        self.vmodel.torch(model, inputs, name=None).update()

    def _send_inputs(self, inputs: Any, debug: bool) -> None:
        try:
            _send(self.vmodel.inputs(inputs.detach().cpu().numpy()), debug)
        except Exception:
            # Not a tensor, or refused as an array: hand the inputs over as they came.
            _send(self.vmodel.inputs(inputs), debug)

    def model_inference(self, inputs: Any, sleep: float | None = None) -> None:
        """Send ``inputs`` (a tensor) with the model, then sleep ``sleep`` seconds when given."""
        self._send_inputs(inputs, debug=False)
        _pause(sleep)

    def model_debug(self, inputs: Any) -> None:
        """Send ``inputs`` with the model and wait until the engine releases the script."""
        self._send_inputs(inputs, debug=True)


class OnnxViz(KovixViz):
    """An ONNX model file and its inputs."""

    def create_onnx_model(self, path: str) -> None:
        """Send the ONNX model file at ``path``."""
        self.vmodel.onnx(path).update()

    def model_inference(self, inputs: Any, sleep: float | None = None) -> None:
        """Send ``inputs`` with the model, then sleep ``sleep`` seconds when given."""
        self.vmodel.inputs(inputs).update()
        _pause(sleep)

    def model_debug(self, inputs: Any) -> None:
        """Send ``inputs`` with the model and wait until the engine releases the script."""
        self.vmodel.inputs(inputs).debug()


class KerasViz(KovixViz):
    """A Keras model and its inputs."""

    def create_keras_model(self, model: Any, input_spec: Any) -> None:
        """Convert ``model`` to ONNX for the input signature ``input_spec`` and send it."""
        self.vmodel.keras(model, input_spec, output_path=None).update()

    def model_inference(self, inputs: Any, sleep: float | None = None) -> None:
        """Send ``inputs`` with the model, then sleep ``sleep`` seconds when given."""
        self.vmodel.inputs(inputs).update()
        _pause(sleep)

    def model_debug(self, inputs: Any) -> None:
        """Send ``inputs`` with the model and wait until the engine releases the script."""
        self.vmodel.inputs(inputs).debug()
