"""Explain a Torch classifier's prediction on a digit and show the maps in the engine.

A tiny CNN is trained for a few steps on scikit-learn's bundled digits (upscaled to 32 x 32 RGB), then
`kovix.explain.torch` computes a saliency map, Grad-CAM maps per convolution layer and a LIME outline. The
explanation functions only compute arrays; the maps reach the engine as images in a panel.

Run with `python examples/explain_torch.py` (needs the `torch` extra).
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _digits import load_digits_images  # noqa: E402
from _maps import show_maps  # noqa: E402


def train_tiny_cnn(images: np.ndarray, labels: np.ndarray, steps: int = 30):
    import torch
    from torch import nn

    torch.manual_seed(0)
    model = nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1),
        nn.ReLU(),
        nn.Conv2d(8, 16, 3, padding=1, stride=2),
        nn.ReLU(),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(16, 10),
    )
    x = torch.from_numpy(images / 255.0).permute(0, 3, 1, 2).float()
    y = torch.from_numpy(labels)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    for _ in range(steps):
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x), y).backward()
        optimizer.step()
    return model.eval()


def main() -> None:
    import torch

    from kovix.explain.torch import gradcam, image_lime, preprocess_image, vanilla_backprop

    images, labels = load_digits_images(size=32, channels=3)
    model = train_tiny_cnn(images[:300], labels[:300])
    picture = images[300].astype(np.uint8)  # H x W x 3, 8-bit
    prep_img = preprocess_image(picture)  # 1 x 3 x H x W in [0, 1]
    with torch.no_grad():
        predicted = int(model(prep_img).argmax())

    saliency = vanilla_backprop(model, prep_img, predicted)  # H x W grey map
    cams = gradcam(model, predicted, None, prep_img)  # {ONNX conv node name: H x W map}
    # LIME perturbs superpixels of an RGB picture; the model sees it with values in [0, 1].
    lime = image_lime(model, picture, predicted, num_samples=50)

    maps = [("input", picture / 255.0), ("saliency", saliency), ("LIME", lime)]
    maps += [(f"Grad-CAM {name}", cam) for name, cam in cams.items()]
    show_maps(f"digit {labels[300]}, predicted {predicted}", maps)
    print(f"explained class {predicted} with {len(maps) - 1} maps")


if __name__ == "__main__":
    main()
