"""Demo: launch the bundled engine, build a small scene, save it to a .kvx file.

Run with `make demo` (or `python examples/demo.py [output.kvx]` once kovix is installed).
"""

from __future__ import annotations

import os
import sys
import tempfile

import numpy as np

import kovix
from kovix.save import Save


def tiny_network():
    import torch

    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, padding=1),
        torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1),
        torch.nn.Flatten(),
        torch.nn.Linear(8, 10),
    ).eval()


def main(out_path: str) -> None:
    ctx = kovix.Context().launch()
    try:
        panel = ctx.panel("demo", 1.0, 1.0, 0.0, 0.0)
        panel.set_background_color((0.1, 0.1, 0.15)).update()

        title = ctx.text("kovix demo").font_size(2.0).color((1.0, 1.0, 1.0)).position(0, 4, 0)
        panel.add_kobj(title)
        title.update()

        ramp = np.linspace(0.0, 1.0, 32 * 32 * 3, dtype=np.float32).reshape(32, 32, 3)
        image = ctx.image(ramp).position(-3, 0, 0)
        panel.add_kobj(image)
        image.update()

        try:
            import torch
        except ImportError:
            print("torch is not installed: the scene has no model")
        else:
            example = torch.rand(1, 3, 16, 16)
            model = (
                ctx.model().torch(tiny_network(), example, name="tiny_cnn").inputs(example).position(3, 0, 0)
            )
            panel.add_kobj(model)
            model.update()

        Save(ctx.socket, out_path)
        print(f"Scene saved to {os.path.abspath(out_path)}")
    finally:
        ctx.close()


if __name__ == "__main__":
    default = os.path.join(tempfile.gettempdir(), "kovix-demo.kvx")
    main(sys.argv[1] if len(sys.argv) > 1 else default)
