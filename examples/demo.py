"""Demo: launch the bundled engine, build a small scene, train and explain digit classifiers, save each scene.

Run with `make demo` (or `python examples/demo.py [output.kvx]` once kovix is installed). It saves three scene
files: the small scene, the training dashboard (`<output>-train.kvx`) and the explainability dashboard
(`<output>-explain.kvx`); both dashboards stand on the left third of the window, so the scene is wiped between
them.
"""

from __future__ import annotations

import os
import sys
import tempfile

import numpy as np

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")  # TensorFlow's start-up chatter on stderr
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kovix  # noqa: E402
from kovix.save import Save  # noqa: E402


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


def small_scene(ctx) -> None:
    panel = ctx.panel("demo", 1.0, 1.0, 0.0, 0.0)
    panel.set_background_color((0.1, 0.1, 0.15)).update()

    title = ctx.text("kovix demo").font_size(2.0).color((1.0, 1.0, 1.0)).position(0, 4, 0)
    panel.add_kobj(title)
    title.update()

    ramp = np.linspace(0.0, 1.0, 32 * 32 * 3, dtype=np.float32).reshape(32, 32, 3)
    image = ctx.image(ramp).position(-3, 0, 0)
    panel.add_kobj(image)
    image.update()

    import torch

    example = torch.rand(1, 3, 16, 16)
    model = ctx.model().torch(tiny_network(), example, name="tiny_cnn").inputs(example).position(3, 0, 0)
    panel.add_kobj(model)
    model.update()


def save(ctx, path: str) -> None:
    Save(ctx.socket, path)
    print(f"Scene saved to {os.path.abspath(path)}")


def main(out_path: str) -> None:
    import explain_digits
    import train_digits

    stem = out_path[: -len(".kvx")] if out_path.endswith(".kvx") else out_path
    ctx = kovix.Context().launch()
    try:
        small_scene(ctx)
        save(ctx, out_path)

        ctx.wipe_scene()
        train_digits.run(ctx)
        save(ctx, f"{stem}-train.kvx")

        ctx.wipe_scene()
        explain_digits.run(ctx)
        save(ctx, f"{stem}-explain.kvx")
    finally:
        ctx.close()


if __name__ == "__main__":
    default = os.path.join(tempfile.gettempdir(), "kovix-demo.kvx")
    main(sys.argv[1] if len(sys.argv) > 1 else default)
