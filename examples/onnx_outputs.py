"""Rewrite an ONNX model so that every intermediate node output is a graph output, then run it.

A tiny Torch CNN is exported to ONNX; `tap_outputs` writes "<model>_exposed_nodes.onnx" beside it (or
rewrites the file itself with `overwrite=True`) and returns the path to use. Running the rewritten model
gives every layer's activation; the model and its input are then shown in the engine.

Run with `python examples/onnx_outputs.py` (needs the `torch` extra).
"""

from __future__ import annotations

import os
import sys
import tempfile

import numpy as np

import kovix
from kovix.render.model import export_torch
from kovix.tap_outputs import tap_outputs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _digits import load_digits_images  # noqa: E402


def tiny_cnn():
    import torch
    from torch import nn

    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, 10)
    ).eval()


def main(directory: str) -> None:
    import onnx
    import torch
    from onnx.reference import ReferenceEvaluator

    images, _ = load_digits_images(size=16, channels=3)
    sample = (images[:1] / 255.0).transpose(0, 3, 1, 2).astype(np.float32)  # 1 x 3 x 16 x 16

    model_path = os.path.join(directory, "tiny.onnx")
    with open(model_path, "wb") as handle:
        handle.write(export_torch(tiny_cnn(), torch.from_numpy(sample)))
    exposed_path = tap_outputs(model_path, overwrite=False)

    exposed = onnx.load(exposed_path)
    names = [output.name for output in exposed.graph.output]
    results = ReferenceEvaluator(exposed).run(None, {exposed.graph.input[0].name: sample})
    for name, value in zip(names, results, strict=True):
        print(f"{name}: {tuple(np.shape(value))}")

    ctx = kovix.Context().launch()
    try:
        panel = ctx.panel("exposed outputs", width=1.0, height=1.0)
        panel.update()
        kmodel = ctx.model().onnx(exposed_path).inputs(sample).position(0, 0, 0)
        panel.add_kobj(kmodel)
        kmodel.update()
    finally:
        ctx.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as workdir:
        main(workdir)
