"""Integrated gradients from a black baseline."""

from __future__ import annotations

import numpy as np
import torch
from torch import nn

from kovix.explain.torch._backprop import input_gradient
from kovix.explain.torch._utils import eval_mode, resolve_class, to_map


def integrated_gradients(
    model: nn.Module,
    target_class: int | None,
    class_name: str | None,
    prep_img: torch.Tensor,
    steps: int = 100,
    batch_size: int = 25,
    map_type: str = "grayscale",
) -> np.ndarray:
    """Integrated gradients of the first image along the straight path from an all-zero input.

    The path integral is a right Riemann sum over `steps` points, evaluated `batch_size`
    points per forward pass. `class_name` is not used.
    """
    if steps < 1:
        raise ValueError(f"steps must be at least 1, got {steps}")
    x = prep_img[:1].detach()
    baseline = torch.zeros_like(x)
    with eval_mode(model):
        target_class = resolve_class(model, x, target_class)
        alphas = torch.arange(1, steps + 1, device=x.device, dtype=x.dtype) / steps
        total = torch.zeros_like(x)
        for chunk in alphas.split(batch_size):
            path = baseline + chunk.view(-1, 1, 1, 1) * (x - baseline)
            total += input_gradient(model, path, target_class).sum(dim=0, keepdim=True)
    attribution = (x - baseline) * total / steps
    return to_map(attribution[0].cpu().numpy(), map_type)
