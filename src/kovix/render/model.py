"""Model scene object: an ONNX graph with its input sample and per-layer explanation maps."""

from __future__ import annotations

import io
import os
import warnings
from collections.abc import Mapping
from typing import Any

from kovix._modes import eval_mode
from kovix.arrayview_utils import np_to_binary
from kovix.render.image import as_numpy
from kovix.render.kobj import Kobj

XAI_KINDS = ("gradcam", "guided_gradcam")


def export_torch(module: Any, example: Any, opset_version: int | None = None) -> bytes:
    """Serialised ONNX model of a Torch module traced on ``example`` (offline TorchScript exporter).

    Node names follow the module tree ("/features/0/Conv"), which the per-layer maps refer to. The module is
    traced in evaluation mode; each submodule's own mode is put back afterwards.
    """
    import torch

    buffer = io.BytesIO()
    args = example if isinstance(example, tuple) else (example,)
    with eval_mode(module), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(
            module,
            args,
            buffer,  # type: ignore[arg-type]
            dynamo=False,
            opset_version=opset_version,
            input_names=["input"],
            output_names=["output"],
        )
    return buffer.getvalue()


def export_keras(model: Any, input_signature: Any = None, opset: int | None = None) -> bytes:
    """Serialised ONNX model of a Keras model (converted with tf2onnx)."""
    import tf2onnx

    if input_signature is None:
        import tensorflow as tf

        shape = tuple(model.inputs[0].shape)
        input_signature = [tf.TensorSpec(shape, model.inputs[0].dtype, name="input")]
    proto, _ = tf2onnx.convert.from_keras(
        model, input_signature=input_signature, opset=opset, output_path=None
    )
    return proto.SerializeToString()


class Model(Kobj):
    """Stands in for the engine's model object; its envelope bears the type "Onnx".

    Made by ``ctx.model()``. Load a model with ``torch``, ``keras`` or ``onnx`` (each returns the object),
    add an input with ``inputs``, then ``update()``. The model travels as ONNX bytes, or as an absolute
    file path that the engine reads.
    """

    def __init__(self, nsocket: Any = None) -> None:
        super().__init__(nsocket, "Onnx")
        self.proto.onnx.SetInParent()

    def _set_model(self, onnx_bytes: bytes = b"", onnx_filepath: str = "", name: str | None = None) -> None:
        payload = self.proto.onnx
        payload.onnx_bytes = onnx_bytes
        payload.onnx_filepath = onnx_filepath
        if name is not None:
            payload.model_name = name

    def torch(
        self, model: Any, inputs: Any = None, name: str | None = None, opset_version: int | None = None
    ) -> Model:
        """Export a Torch module to ONNX with ``inputs`` as its example input and load it."""
        if inputs is None:
            raise TypeError("torch() needs an example input to export the model")
        self._set_model(export_torch(model, inputs, opset_version), name=name)
        return self

    def keras(
        self, model: Any, input_signature: Any = None, output_path: str | None = None, name: str | None = None
    ) -> Model:
        """Convert a Keras model to ONNX (written to ``output_path`` when one is given) and load it."""
        data = export_keras(model, input_signature)
        if output_path:
            with open(output_path, "wb") as handle:
                handle.write(data)
            self._set_model(onnx_filepath=os.path.abspath(output_path), name=name)
        else:
            self._set_model(onnx_bytes=data, name=name)
        return self

    def onnx(self, path: str | os.PathLike) -> Model:
        """Load the ONNX model file at ``path`` (the engine reads it)."""
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no ONNX model file at {path}")
        self._set_model(onnx_filepath=os.path.abspath(path))
        return self

    def inputs(self, value: Any) -> Model:
        """Input sample shown with the model at its next send (array or tensor, batch of one)."""
        self.proto.onnx.np_bytes = np_to_binary(as_numpy(value)).getvalue()
        return self

    def visualize_inputs(self, flag: bool = True) -> Model:
        """Ask the engine to show the input sample flowing through the model (on the next send)."""
        self.proto.onnx.visualize_inputs = bool(flag)
        return self

    def xai_previews(self, maps: Any, kind: str) -> Model:
        """Attach per-layer maps ({ONNX node name: map}) of the given kind to the next send."""
        if kind not in XAI_KINDS:
            raise ValueError(f"kind must be one of {XAI_KINDS}, got {kind!r}")
        items = maps.items() if isinstance(maps, Mapping) else maps
        for node_name, layer_map in items:
            preview = self.proto.onnx.xai_previews.add()
            preview.node_name = str(node_name)
            preview.kind = kind
            preview.np_bytes = np_to_binary(as_numpy(layer_map)).getvalue()
        return self

    def _clear_data(self) -> None:
        self.proto.ClearField("onnx")
        self.proto.onnx.SetInParent()
