"""Input gradients: vanilla, gradient times input, and guided backpropagation."""

from __future__ import annotations

import numpy as np
import torch
from torch import nn

from kovix.explain.torch._utils import GuidedRelu, eval_mode, input_leaf, resolve_class, target_scores, to_map


def input_gradient(model: nn.Module, x: torch.Tensor, target_class: int | None) -> torch.Tensor:
    """Gradient of the target class score with respect to `x`, one per image (same shape as `x`)."""
    x = input_leaf(x)
    scores, _ = target_scores(model(x), target_class)
    (grad,) = torch.autograd.grad(scores.sum(), x)
    return grad


def guided_gradient(model: nn.Module, x: torch.Tensor, target_class: int | None) -> torch.Tensor:
    with GuidedRelu(model):
        return input_gradient(model, x, target_class)


def vanilla_backprop(
    model: nn.Module,
    prep_img: torch.Tensor,
    target_class: int | None,
    class_name: str | None = None,
    grad_times_image: bool = False,
    map_type: str = "grayscale",
) -> np.ndarray:
    """Saliency of the first image: the input gradient (times the input with `grad_times_image`).

    `class_name` is accepted for the caller's convenience and not used.
    """
    with eval_mode(model):
        grad = input_gradient(model, prep_img[:1], target_class)
    attribution = grad * prep_img[:1].detach() if grad_times_image else grad
    return to_map(attribution[0].cpu().numpy(), map_type)


def guided_backprop(
    model: nn.Module,
    prep_img: torch.Tensor,
    target_class: int | None,
    class_name: str | None = None,
    map_type: str = "default",
    smooth_grad: bool = False,
    samples: int = 10,
    noise: float = 0.15,
) -> np.ndarray:
    """Guided backpropagation map of the first image.

    With `smooth_grad` the gradients of `samples` noisy copies (Gaussian noise with standard
    deviation `noise` times the input's value range) are averaged.
    """
    x = prep_img[:1].detach()
    with eval_mode(model):
        if smooth_grad:
            target_class = resolve_class(model, x, target_class)
            sigma = noise * float(x.max() - x.min())
            noisy = x + sigma * torch.randn((samples, *x.shape[1:]), device=x.device, dtype=x.dtype)
            grad = guided_gradient(model, noisy, target_class).mean(dim=0, keepdim=True)
        else:
            grad = guided_gradient(model, x, target_class)
    return to_map(grad[0].cpu().numpy(), map_type)
