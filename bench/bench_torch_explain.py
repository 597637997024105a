"""Grad-CAM and integrated gradients of kovix.explain.torch against the plainest computation.

Baselines, measured in the same run on the same untrained ResNet-18 (no weights downloaded):
- Grad-CAM: one forward and one backward pass per convolution layer, each with its own hook;
- integrated gradients: one forward and one backward pass per path step.
Prints the best of five warm calls in seconds and the ratio baseline / ours (above 1: ours is faster).
"""

import time

import numpy as np
import torch
import torchvision

import kovix.explain.torch as kxt


def timed(fn, repeat=5):
    fn()  # warm-up
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def plain_gradcam(model, x, target_class):
    maps = []
    convs = [m for m in model.modules() if isinstance(m, torch.nn.Conv2d)]
    for conv in convs:
        store = {}
        handle = conv.register_forward_hook(lambda m, i, o, store=store: store.setdefault("act", o))
        try:
            out = model(x)
            (grad,) = torch.autograd.grad(out[0, target_class], store["act"])
        finally:
            handle.remove()
        act = store["act"].detach()[0]
        cam = torch.relu((grad[0].mean(dim=(1, 2))[:, None, None] * act).sum(0))
        cam = torch.nn.functional.interpolate(cam[None, None], size=x.shape[2:], mode="bilinear")[0, 0]
        maps.append(cam.numpy())
    return maps


def plain_integrated_gradients(model, x, target_class, steps):
    total = torch.zeros_like(x)
    for k in range(1, steps + 1):
        point = (x * k / steps).requires_grad_(True)
        (grad,) = torch.autograd.grad(model(point)[0, target_class], point)
        total += grad
    return (x * total / steps)[0].numpy()


def main():
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    x = torch.rand(1, 3, 224, 224)
    target = 3

    start = time.perf_counter()
    kxt.gradcam(model, target, None, x, None, layer_list=None, map_type="heatmap")
    first = time.perf_counter() - start
    ours, maps = timed(lambda: kxt.gradcam(model, target, None, x, None, layer_list=None, map_type="heatmap"))
    base, plain_maps = timed(lambda: plain_gradcam(model, x, target))
    assert len(maps) == len(plain_maps)
    print(
        f"gradcam, {len(maps)} layers: ours {ours:.3f}s (first call with export {first:.3f}s), "
        f"plain {base:.3f}s, ratio {base / ours:.1f}x"
    )

    steps = 50
    ours, ig = timed(lambda: kxt.integrated_gradients(model, target, None, x, steps=steps))
    base, plain = timed(lambda: plain_integrated_gradients(model, x, target, steps))
    plain_map = np.abs(plain).sum(0)
    corr = np.corrcoef(ig.ravel(), np.clip(plain_map / np.percentile(plain_map, 99), 0, 1).ravel())[0, 1]
    print(
        f"integrated gradients, {steps} steps: ours {ours:.3f}s, plain {base:.3f}s, "
        f"ratio {base / ours:.1f}x (map correlation {corr:.4f})"
    )


if __name__ == "__main__":
    main()
