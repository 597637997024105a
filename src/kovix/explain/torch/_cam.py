"""Grad-CAM and guided Grad-CAM per convolution layer, keyed by ONNX node name."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import torch
from torch import nn

from kovix.explain.torch._backprop import guided_gradient
from kovix.explain.torch._utils import (
    ConvTaps,
    conv_node_names,
    eval_mode,
    image_hw,
    input_leaf,
    match_nodes,
    normalize,
    resize_plane,
    select_nodes,
    target_scores,
    to_map,
)


def _cams(
    model: nn.Module,
    prep_img: torch.Tensor,
    target_class: int | None,
    layer_list: Sequence[str] | None,
    size: tuple[int, int],
) -> tuple[dict[str, np.ndarray], int]:
    """Class activation map of the first image at `size` (height, width) for each selected node."""
    x = prep_img[:1]
    names = conv_node_names(model, x)
    with ConvTaps(model) as taps:
        output = model(input_leaf(x))
    calls = [name for name, _ in taps.outputs]
    activations = [t for _, t in taps.outputs]
    scores, target_class = target_scores(output, target_class)
    mapping = match_nodes(names, calls)
    selected = select_nodes(mapping, layer_list)
    wanted = [mapping[n] for n in selected]
    if not wanted:
        return {}, target_class
    grads = torch.autograd.grad(scores.sum(), [activations[i] for i in wanted], allow_unused=True)
    cams: dict[str, np.ndarray] = {}
    for name, i, grad in zip(selected, wanted, grads, strict=True):
        act = activations[i].detach()[0]
        if grad is None or act.dim() != 3:
            cams[name] = np.zeros(size, dtype=np.float32)
            continue
        weights = grad[0].mean(dim=(1, 2))
        cam = torch.relu((weights[:, None, None] * act).sum(dim=0))
        cams[name] = normalize(resize_plane(cam, size).cpu().numpy())
    return cams, target_class


def gradcam(
    model: nn.Module,
    target_class: int | None,
    class_name: str | None,
    prep_img: torch.Tensor,
    original_image=None,
    layer_list: Sequence[str] | None = None,
    map_type: str = "heatmap",
) -> dict[str, np.ndarray]:
    """Grad-CAM of the first image for every convolution layer, as {ONNX node name: H x W map in [0, 1]}.

    Node names are those of the model's ONNX export (see `conv_node_names`); `layer_list`
    restricts the result to those nodes, None computes every Conv node. Maps have the size of
    `original_image` when given, else of `prep_img`. `class_name` is not used.
    """
    size = image_hw(original_image, prep_img)
    with eval_mode(model):
        cams, _ = _cams(model, prep_img, target_class, layer_list, size)
    return {name: to_map(cam, map_type) for name, cam in cams.items()}


def guided_gradcam(
    model: nn.Module,
    target_class: int | None,
    class_name: str | None,
    prep_img: torch.Tensor,
    layer_list: Sequence[str] | None = None,
    map_type: str = "grayscale",
) -> dict[str, np.ndarray]:
    """Guided backpropagation weighted by each layer's Grad-CAM, as {ONNX node name: map}.

    Same node selection as `gradcam`; maps have the size of `prep_img`. With "grayscale" and
    "heatmap" each map is H x W in [0, 1].
    """
    size = (int(prep_img.shape[2]), int(prep_img.shape[3]))
    with eval_mode(model):
        cams, target_class = _cams(model, prep_img, target_class, layer_list, size)
        guided = guided_gradient(model, prep_img[:1], target_class)[0].cpu().numpy()
    return {name: to_map(guided * cam[None], map_type) for name, cam in cams.items()}
