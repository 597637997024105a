from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, checker, numpy_helper
from onnx import helper as h

from kovix import tap_outputs as tap_module
from kovix.tap_outputs import tap_outputs, tensor_has_valid_type

DOC = "Added to expose Intermediate Node data"
SUMMARY = "The following nodes were exposed as outputs in the {} model:\n {}\n"
NO_CHANGE = "No change required for ONNX model: All nodes already exposed as outputs\n"
TYPE_MESSAGE = "Type could not be inferred for the following output, it will be not be exposed:\n {}\n"
WARNING = "Warning: Ignoring the following error because it is probably an ONNX Checker error:  {}\n"


def weight(name: str, shape: list[int]) -> onnx.TensorProto:
    return numpy_helper.from_array(np.full(shape, 0.1, np.float32), name)


def make_model(nodes, inputs, outputs, initializers=(), opset: int = 17) -> onnx.ModelProto:
    graph = h.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    return h.make_model(graph, opset_imports=[h.make_opsetid("", opset), h.make_opsetid("test.unknown", 1)])


def small_cnn() -> onnx.ModelProto:
    """Two Conv, a ConvTranspose, MatMul, and an op of unknown type whose outputs cannot be typed.

    After the unknown op, "qm" (MatMul) gets no type and "s" (Relu) a type without a shape.
    """
    nodes = [
        h.make_node("Conv", ["x", "w1"], ["c1"], name="first", pads=[1, 1, 1, 1]),
        h.make_node("Relu", ["c1"], ["r1"], name="relu"),
        h.make_node("Conv", ["r1", "w2"], ["c2"], name="second", pads=[1, 1, 1, 1]),
        h.make_node("ConvTranspose", ["c2", "w3"], ["t"], name="up"),
        h.make_node("Flatten", ["t"], ["f"], name="flat"),
        h.make_node("MatMul", ["f", "w4"], ["m"], name="mm"),
        h.make_node("Mystery", ["m"], ["q"], name="odd", domain="test.unknown"),
        h.make_node("Relu", ["q"], ["s"], name="after_odd"),
        h.make_node("MatMul", ["q", "w5"], ["qm"], name="mm_odd"),
        h.make_node("Add", ["s", "qm"], ["y"], name="out"),
    ]
    return make_model(
        nodes,
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 4, 4])],
        [h.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])],
        [
            weight("w1", [2, 1, 3, 3]),
            weight("w2", [2, 2, 3, 3]),
            weight("w3", [2, 1, 2, 2]),
            weight("w4", [25, 3]),
            weight("w5", [3, 3]),
        ],
    )


def saved(path: str | Path, model: onnx.ModelProto) -> str:
    onnx.save(model, str(path))
    return str(path)


def output_names(model: onnx.ModelProto) -> list[str]:
    return [output.name for output in model.graph.output]


def dropped_record(name: str) -> str:
    return str(h.make_tensor_value_info(name, TensorProto.UNDEFINED, None, DOC))


def files_under(directory: Path) -> dict[str, bytes]:
    return {
        str(p.relative_to(directory)): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()
    }


def test_exposes_typed_outputs_and_drops_the_rest(tmp_path, capsys):
    path = saved(tmp_path / "net.onnx", small_cnn())
    original = Path(path).read_bytes()

    result = tap_outputs(path, False, verbose=True)

    assert result == str(tmp_path / "net_exposed_nodes.onnx")
    assert Path(path).read_bytes() == original
    rewritten = onnx.load(result)
    # Loaded outputs first, then node order; "q" and "qm" could not be typed.
    assert output_names(rewritten) == ["y", "c1", "r1", "c2", "t", "f", "m", "s"]
    for output in rewritten.graph.output[1:]:
        assert output.type.tensor_type.elem_type == TensorProto.FLOAT
        assert output.doc_string == DOC
    shapes = {o.name: [d.dim_value for d in o.type.tensor_type.shape.dim] for o in rewritten.graph.output}
    assert shapes["t"] == [1, 1, 5, 5]
    assert shapes["m"] == [1, 3]  # MatMul: declared untyped, typed by inference
    assert not rewritten.graph.output[-1].type.tensor_type.HasField("shape")  # "s" kept without a shape
    # Nodes still feed their consumers: the graph is unchanged apart from its outputs.
    assert [n.output[:] for n in rewritten.graph.node] == [n.output[:] for n in small_cnn().graph.node]

    names = ["c1", "r1", "c2", "t", "f", "m", "q", "s", "qm"]
    assert capsys.readouterr().out == (
        SUMMARY.format(path, names)
        + TYPE_MESSAGE.format(dropped_record("qm"))
        + TYPE_MESSAGE.format(dropped_record("q"))
        + WARNING.format("Field 'shape' of 'type' is required but missing.")
    )


def test_quiet_run_prints_nothing(tmp_path, capsys):
    tap_outputs(saved(tmp_path / "net.onnx", small_cnn()), False)
    assert capsys.readouterr().out == ""


def test_overwrite_replaces_the_file_and_returns_the_path_passed(tmp_path):
    path = saved(tmp_path / "net.onnx", small_cnn())

    result = tap_outputs(path, True, run_checker=True)

    assert result is path
    assert os.listdir(tmp_path) == ["net.onnx"]
    assert "c1" in output_names(onnx.load(path))


def test_conv_names_numbered_in_node_order(tmp_path):
    result = tap_outputs(saved(tmp_path / "net.onnx", small_cnn()), False, overwrite_conv_names=True)

    names = {n.output[0]: n.name for n in onnx.load(result).graph.node}
    assert (names["c1"], names["c2"], names["t"]) == ("Conv_0", "Conv_1", "up")


def relu_only() -> onnx.ModelProto:
    return make_model(
        [h.make_node("Relu", ["x"], ["y"], name="relu")],
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
        [h.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
    )


def conv_only() -> onnx.ModelProto:
    return make_model(
        [h.make_node("Conv", ["x", "w"], ["y"], name="conv")],
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 3, 3])],
        [h.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 1, 1])],
        [weight("w", [1, 1, 3, 3])],
    )


def no_nodes() -> onnx.ModelProto:
    return make_model([], [h.make_tensor_value_info("x", TensorProto.FLOAT, [2])], [])


@pytest.mark.parametrize("build", [relu_only, conv_only, no_nodes])
@pytest.mark.parametrize("overwrite", [False, True])
def test_nothing_to_add_writes_nothing(tmp_path, capsys, build, overwrite):
    path = saved(tmp_path / "net.onnx", build())
    before = files_under(tmp_path)

    result = tap_outputs(path, overwrite, verbose=True, overwrite_conv_names=True)

    assert result is path
    assert files_under(tmp_path) == before
    assert capsys.readouterr().out == SUMMARY.format(path, []) + NO_CHANGE


def test_only_outputs_not_loaded_as_graph_outputs_are_added(tmp_path):
    split = h.make_node("Split", ["x"], ["a", "b"], name="split", axis=1, num_outputs=2)
    model = make_model(
        [split, h.make_node("Relu", ["b"], ["y"])],
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [
            h.make_tensor_value_info("a", TensorProto.FLOAT, [1, 2]),
            h.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2]),
        ],
        opset=18,
    )
    result = tap_outputs(saved(tmp_path / "split.onnx", model), False)
    assert output_names(onnx.load(result)) == ["a", "y", "b"]


def test_omitted_optional_outputs_are_not_exposed(tmp_path, capsys):
    hidden = 2
    # LSTM with its sequence output omitted (empty name) and its last hidden state used.
    lstm = h.make_node("LSTM", ["x", "w", "r"], ["", "yh"], name="lstm", hidden_size=hidden)
    model = make_model(
        [lstm, h.make_node("Relu", ["yh"], ["y"], name="relu")],
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [2, 1, 3])],
        [h.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, hidden])],
        [weight("w", [1, 4 * hidden, 3]), weight("r", [1, 4 * hidden, hidden])],
    )
    path = saved(tmp_path / "lstm.onnx", model)

    result = tap_outputs(path, False, verbose=True)

    rewritten = onnx.load(result)
    assert output_names(rewritten) == ["y", "yh"]
    checker.check_model(rewritten)
    assert capsys.readouterr().out == SUMMARY.format(path, ["yh"])


def test_loaded_output_without_tensor_type_is_removed(tmp_path):
    model = make_model(
        [
            h.make_node("Relu", ["x"], ["r"]),
            h.make_node("Relu", ["r"], ["y"]),
            h.make_node("SequenceConstruct", ["r", "y"], ["seq"]),
        ],
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [
            h.make_tensor_value_info("y", TensorProto.FLOAT, [2]),
            h.make_tensor_sequence_value_info("seq", TensorProto.FLOAT, [2]),
        ],
    )
    result = tap_outputs(saved(tmp_path / "seq.onnx", model), False)
    assert output_names(onnx.load(result)) == ["y", "r"]


@pytest.mark.parametrize(
    ("record", "verbose", "valid", "printed"),
    [
        (h.make_tensor_value_info("a", TensorProto.FLOAT, [1]), True, True, False),
        (h.make_tensor_value_info("a", TensorProto.INT64, None), True, True, False),
        (h.make_tensor_value_info("a", TensorProto.UNDEFINED, None), False, False, False),
        (h.make_tensor_value_info("a", TensorProto.UNDEFINED, None), 1, False, True),
        (h.make_tensor_sequence_value_info("a", TensorProto.FLOAT, None), True, False, True),
    ],
    ids=["float", "int64", "undefined-quiet", "undefined-verbose", "sequence"],
)
def test_tensor_has_valid_type(capsys, record, verbose, valid, printed):
    assert tensor_has_valid_type(record, verbose) is valid
    assert capsys.readouterr().out == (TYPE_MESSAGE.format(record) if printed else "")


def unknown_default_op() -> onnx.ModelProto:
    """Shapes all inferable, but an op unknown to the default domain: the checker rejects it."""
    return make_model(
        [h.make_node("Relu", ["x"], ["r"]), h.make_node("Mystery", ["r"], ["y"])],
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [h.make_tensor_value_info("y", TensorProto.FLOAT, [2])],
    )


def test_checker_error_is_raised_and_nothing_written(tmp_path):
    path = saved(tmp_path / "bad.onnx", unknown_default_op())
    with pytest.raises(checker.ValidationError, match="Mystery"):
        tap_outputs(path, False)
    assert os.listdir(tmp_path) == ["bad.onnx"]


def test_without_checker_the_model_is_saved_whatever_it_holds(tmp_path):
    result = tap_outputs(saved(tmp_path / "bad.onnx", unknown_default_op()), False, run_checker=False)
    assert output_names(onnx.load(result)) == ["y", "r"]


MISSING_SHAPE_TEXTS = [
    "Field 'shape' of type is required but missing.",
    "Field 'shape' of 'type' is required but missing.",
    "Field 'shape' of 'type' is required but missing.\n\n==> Context: Bad node spec for node. Name: body",
]


@pytest.mark.parametrize("text", MISSING_SHAPE_TEXTS)
def test_missing_shape_complaint_is_dropped_in_any_wording(tmp_path, monkeypatch, capsys, text):
    def complain(model):
        raise checker.ValidationError(text)

    monkeypatch.setattr(tap_module.checker, "check_model", complain)
    path = saved(tmp_path / "net.onnx", relu_only())
    model = onnx.load(path)
    model.graph.node.append(h.make_node("Relu", ["y"], ["z"]))
    model.graph.output[0].name = "z"
    onnx.save(model, path)

    result = tap_outputs(path, False, verbose=True)

    assert os.path.exists(result)
    assert capsys.readouterr().out.endswith(WARNING.format(text))


@pytest.mark.parametrize(
    "error",
    [
        checker.ValidationError("Field 'elem_type' of 'type' is required but missing."),
        checker.ValidationError("Nodes in a graph must be topologically sorted"),
        RuntimeError("checker broke"),
    ],
)
def test_other_checker_failures_pass_through(tmp_path, monkeypatch, error):
    def fail(model):
        raise error

    monkeypatch.setattr(tap_module.checker, "check_model", fail)
    path = saved(tmp_path / "net.onnx", small_cnn())

    with pytest.raises(type(error)) as caught:
        tap_outputs(path, False)

    assert caught.value is error
    assert os.listdir(tmp_path) == ["net.onnx"]


@pytest.mark.parametrize(
    ("model_path", "target"),
    [
        ("net.onnx", "net_exposed_nodes.onnx"),
        ("models/resnet.onnx", "models/resnet_exposed_nodes.onnx"),
        ("./net.onnx", "./net_exposed_nodes.onnx"),
        ("dir.v1/net.onnx", "dir.v1/net_exposed_nodes.onnx"),
        ("models/net.tar.onnx", "models/net.tar_exposed_nodes.onnx"),
        ("models/net.", "models/net_exposed_nodes."),
    ],
)
def test_new_file_beside_the_model(tmp_path, monkeypatch, model_path, target):
    monkeypatch.chdir(tmp_path)
    os.makedirs(os.path.dirname(model_path) or ".", exist_ok=True)
    saved(model_path, small_cnn())

    assert tap_outputs(model_path, False) == target
    assert os.path.isfile(target)


@pytest.mark.parametrize("model_path", ["./net", "dir.v1/net", "net"])
def test_file_name_without_extension_is_refused(tmp_path, monkeypatch, model_path):
    monkeypatch.chdir(tmp_path)
    os.makedirs(os.path.dirname(model_path) or ".", exist_ok=True)
    saved(model_path, small_cnn())
    before = files_under(tmp_path)

    with pytest.raises(ValueError, match="model_path"):
        tap_outputs(model_path, False)

    assert files_under(tmp_path) == before
    # Overwriting needs no new name.
    assert tap_outputs(model_path, True) == model_path
