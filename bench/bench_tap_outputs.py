"""Time the output-exposing rewrite on a graph of a few dozen nodes against plain load + save.

Run: python3 bench/bench_tap_outputs.py [blocks] [repeats]
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper, shape_inference
from onnx import helper as h

from kovix.tap_outputs import tap_outputs


def residual_net(blocks: int, channels: int = 8, size: int = 32) -> onnx.ModelProto:
    """Stem Conv, then per block Conv-BatchNorm-Relu-Conv-Add-Relu, then pooling and a MatMul head."""
    rng = np.random.default_rng(0)
    weights: list[onnx.TensorProto] = []

    def weight(name: str, *shape: int) -> str:
        weights.append(numpy_helper.from_array(rng.standard_normal(shape).astype(np.float32) * 0.1, name))
        return name

    nodes = [h.make_node("Conv", ["x", weight("stem_w", channels, 3, 3, 3)], ["h0"], pads=[1, 1, 1, 1])]
    current = "h0"
    for b in range(blocks):
        p = f"b{b}_"
        bn = [weight(p + n, channels) for n in ("scale", "bias", "mean")]
        bn.append(p + "var")
        weights.append(numpy_helper.from_array(np.ones(channels, np.float32), p + "var"))
        nodes += [
            h.make_node(
                "Conv", [current, weight(p + "w1", channels, channels, 3, 3)], [p + "c1"], pads=[1] * 4
            ),
            h.make_node("BatchNormalization", [p + "c1", *bn], [p + "bn"]),
            h.make_node("Relu", [p + "bn"], [p + "r1"]),
            h.make_node(
                "Conv", [p + "r1", weight(p + "w2", channels, channels, 3, 3)], [p + "c2"], pads=[1] * 4
            ),
            h.make_node("Add", [p + "c2", current], [p + "sum"]),
            h.make_node("Relu", [p + "sum"], [p + "out"]),
        ]
        current = p + "out"
    nodes += [
        h.make_node("GlobalAveragePool", [current], ["pool"]),
        h.make_node("Flatten", ["pool"], ["flat"]),
        h.make_node("MatMul", ["flat", weight("head_w", channels, 10)], ["y"]),
    ]
    graph = h.make_graph(
        nodes,
        "bench",
        [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, size, size])],
        [h.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])],
        initializer=weights,
    )
    return h.make_model(graph, opset_imports=[h.make_opsetid("", 17)])


def median_seconds(run: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    model = residual_net(blocks)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "net.onnx")
        copy = os.path.join(directory, "copy.onnx")
        onnx.save(model, path)

        def load_save() -> None:
            onnx.save(onnx.load(path), copy)

        def load_infer_save() -> None:
            onnx.save(shape_inference.infer_shapes(onnx.load(path)), copy)

        baseline = median_seconds(load_save, repeats)
        inferred = median_seconds(load_infer_save, repeats)
        rewrite = median_seconds(lambda: tap_outputs(path, False), repeats)
        unchecked = median_seconds(lambda: tap_outputs(path, False, run_checker=False), repeats)
        exposed = len(onnx.load(tap_outputs(path, False)).graph.output)

    print(
        f"graph: {len(model.graph.node)} nodes, {exposed} outputs after the rewrite; median of {repeats} runs"
    )
    print(f"baseline onnx.load + onnx.save:     {baseline * 1e3:8.3f} ms   {1.0:5.2f}x")
    print(f"load + infer_shapes + save:         {inferred * 1e3:8.3f} ms   {inferred / baseline:5.2f}x")
    print(f"tap_outputs (checker on):           {rewrite * 1e3:8.3f} ms   {rewrite / baseline:5.2f}x")
    print(f"tap_outputs (run_checker=False):    {unchecked * 1e3:8.3f} ms   {unchecked / baseline:5.2f}x")


if __name__ == "__main__":
    main()
