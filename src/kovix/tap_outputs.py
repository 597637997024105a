"""Rewrite an ONNX model file so that every intermediate node output is also a graph output."""

from __future__ import annotations

import os
import re
from typing import Any

import onnx
from onnx import TensorProto, checker, helper, shape_inference

__all__ = ["tap_outputs", "tensor_has_valid_type"]

# Operators whose outputs are declared FLOAT up front; every other output waits for shape inference.
float_output_nodes = frozenset(
    {
        "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "AveragePool", "BatchNormalization", "Ceil",
        "Celu", "Conv", "ConvTranspose", "Cos", "Cosh", "Det", "Elu", "Exp", "Floor", "GRU",
        "GlobalAveragePool", "GlobalLpPool", "GlobalMaxPool", "HardSigmoid", "Hardmax",
        "InstanceNormalization", "Inverse", "LRN", "LSTM", "LeakyRelu", "Log", "LogSoftmax",
        "LpNormalization", "LpPool", "MaxRoiPool", "MaxUnpool", "Mean", "MeanSquaredDistance",
        "MeanVarianceNormalization", "NegativeLogLikelihoodLoss", "RNN", "RandomNormal",
        "RandomNormalLike", "RandomUniform", "RandomUniformLike", "Reciprocal", "Relu", "RoiAlign",
        "Round", "Selu", "Sigmoid", "Sin", "Sinh", "Softmax", "SoftmaxCrossEntropyLoss", "Softplus",
        "Softsign", "Sqrt", "Sum", "Tan", "Tanh", "ThresholdedRelu",
    }
)  # fmt: skip

EXPOSED_DOC = "Added to expose Intermediate Node data"
EXPOSED_SUFFIX = "_exposed_nodes."

# The checker's complaint about a tensor type without a shape; its quoting differs between ONNX releases.
_MISSING_SHAPE = re.compile(r"Field '?shape'? of '?type'? is required but missing")


def tensor_has_valid_type(tensor_valueproto: Any, verbose: Any) -> bool:
    """True when the value-info record has a known element type."""
    if tensor_valueproto.type.tensor_type.elem_type != TensorProto.UNDEFINED:
        return True
    if verbose:
        print(
            "Type could not be inferred for the following output, it will be not be exposed:\n",
            tensor_valueproto,
        )
    return False


def _exposed_path(model_path: str) -> str:
    """Path beside ``model_path`` with "_exposed_nodes" before the file name's extension."""
    file_name = os.path.basename(model_path)
    stem, dot, extension = file_name.rpartition(".")
    if not dot:
        raise ValueError(
            "model_path must name a file with an extension (e.g. model.onnx) when overwrite is false, "
            f"got {model_path!r}"
        )
    return model_path[: len(model_path) - len(file_name)] + stem + EXPOSED_SUFFIX + extension


def tap_outputs(
    model_path: str,
    overwrite: Any,
    run_checker: Any = True,
    verbose: Any = False,
    overwrite_conv_names: Any = False,
) -> str:
    """Expose every node output of inferable type as a graph output; return the path of the model to use."""
    model = onnx.load(model_path)

    external_outputs = [output.name for output in model.graph.output]
    loaded_names = set(external_outputs)
    extended_outputs: list[str] = []
    conv_counter = 0

    for node in model.graph.node:
        if node.op_type == "Conv" and overwrite_conv_names:
            node.name = f"Conv_{conv_counter}"
            conv_counter += 1
        # An empty name marks an omitted optional output: there is no value to expose.
        new_names = [name for name in node.output if name and name not in loaded_names]
        extended_outputs.extend(new_names)
        elem_type = TensorProto.FLOAT if node.op_type in float_output_nodes else TensorProto.UNDEFINED
        for name in new_names:
            model.graph.output.append(helper.make_tensor_value_info(name, elem_type, None, EXPOSED_DOC))

    if verbose:
        print(f"The following nodes were exposed as outputs in the {model_path} model:\n {extended_outputs}")

    if len(model.graph.output) == len(external_outputs):
        if verbose:
            print("No change required for ONNX model: All nodes already exposed as outputs")
        return model_path

    model = shape_inference.infer_shapes(model)

    for index, output in reversed(list(enumerate(model.graph.output))):
        if not tensor_has_valid_type(output, verbose):
            del model.graph.output[index]

    if run_checker:
        try:
            checker.check_model(model)
        except checker.ValidationError as error:
            if not _MISSING_SHAPE.search(str(error)):
                raise
            if verbose:
                print(
                    "Warning: Ignoring the following error because it is probably an ONNX Checker error: ",
                    error,
                )

    target = model_path if overwrite else _exposed_path(os.fspath(model_path))
    onnx.save(model, target)
    return target
