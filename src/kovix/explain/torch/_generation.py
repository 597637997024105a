"""Images optimised through the model: class visualisation and inverted representation."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import torch
from torch import nn

from kovix.explain.torch._utils import (
    ConvTaps,
    conv_node_names,
    eval_mode,
    input_channels,
    match_nodes,
    model_device,
    select_nodes,
)


def _blur(x: torch.Tensor) -> torch.Tensor:
    kernel = torch.tensor([1.0, 2.0, 1.0], device=x.device, dtype=x.dtype)
    kernel = (kernel[:, None] * kernel[None, :]) / 16.0
    weight = kernel.expand(x.shape[1], 1, 3, 3)
    return torch.nn.functional.conv2d(x, weight, padding=1, groups=x.shape[1])


def _to_image(x: torch.Tensor) -> np.ndarray:
    return np.ascontiguousarray(x.detach()[0].clamp(0.0, 1.0).permute(1, 2, 0).cpu().numpy())


def image_generation(
    model: nn.Module,
    viz_class: int | None,
    regularize: bool = True,
    image_size: tuple[int, int] = (224, 224),
    iterations: int = 50,
    lr: float = 0.05,
) -> np.ndarray:
    """An image (H x W x C in [0, 1]) grown by gradient ascent on the score of `viz_class`.

    With `regularize` the image is kept small (L2 penalty) and blurred every few steps so that
    it does not fill with high-frequency noise. `image_size` is (width, height); None for
    `viz_class` follows the class the starting image scores highest.
    """
    width, height = image_size
    device = model_device(model)
    generator = torch.Generator(device="cpu").manual_seed(0)
    start = 0.5 + 0.1 * torch.randn((1, input_channels(model), height, width), generator=generator)
    x = start.to(device).requires_grad_(True)
    optimizer = torch.optim.Adam([x], lr=lr)
    with eval_mode(model):
        for step in range(iterations):
            optimizer.zero_grad()
            output = model(x)
            if viz_class is None:
                viz_class = int(torch.argmax(output[0]).item())
            loss = -output[0, viz_class]
            if regularize:
                loss = loss + 1e-3 * (x - 0.5).pow(2).sum()
            (grad,) = torch.autograd.grad(loss, x)
            x.grad = grad
            optimizer.step()
            with torch.no_grad():
                if regularize and step % 4 == 3:
                    x.copy_(_blur(x))
                x.clamp_(0.0, 1.0)
    return _to_image(x)


def _representation(model: nn.Module, x: torch.Tensor, wanted: list[int] | None) -> list[torch.Tensor]:
    with ConvTaps(model) as taps:
        output = model(x)
    if not taps.outputs:
        return [output]
    if wanted is None:
        return [taps.outputs[-1][1]]
    return [taps.outputs[i][1] for i in wanted]


def inverted_representation(
    model: nn.Module,
    prep_img: torch.Tensor,
    inv_mean: Sequence[float] | None,
    inv_std: Sequence[float] | None,
    image_size: tuple[int, int] = (224, 224),
    layer_list: Sequence[str] | None = None,
    iterations: int = 50,
    lr: float = 0.1,
) -> np.ndarray:
    """An image (H x W x C in [0, 1]) whose features match those of the first input image.

    The input is resized to `image_size` (width, height); the features are the outputs of the
    ONNX Conv nodes named in `layer_list`, or of the last convolution for None (the model's
    output when it has none). The result is mapped back to pixel values by dividing each
    channel by `inv_std` and subtracting `inv_mean` (the negated means and inverted standard
    deviations of the input normalisation); None skips that part.
    """
    width, height = image_size
    target_img = torch.nn.functional.interpolate(
        prep_img[:1].detach().float(), size=(height, width), mode="bilinear", align_corners=False
    )
    with eval_mode(model):
        wanted = None
        if layer_list is not None:
            names = conv_node_names(model, target_img)
            with ConvTaps(model) as taps, torch.no_grad():
                model(target_img)
            mapping = match_nodes(names, [name for name, _ in taps.outputs])
            wanted = [mapping[n] for n in select_nodes(mapping, layer_list)] or None
        with torch.no_grad():
            targets = [t.detach() for t in _representation(model, target_img, wanted)]
        generator = torch.Generator(device="cpu").manual_seed(0)
        x = (
            (0.1 * torch.randn(target_img.shape, generator=generator))
            .to(target_img.device)
            .requires_grad_(True)
        )
        optimizer = torch.optim.Adam([x], lr=lr)
        for _ in range(iterations):
            optimizer.zero_grad()
            feats = _representation(model, x, wanted)
            loss = sum(
                ((f - t).pow(2).sum() / t.pow(2).sum().clamp(min=1e-12))
                for f, t in zip(feats, targets, strict=True)
            )
            tv = (x[..., 1:, :] - x[..., :-1, :]).abs().mean() + (x[..., :, 1:] - x[..., :, :-1]).abs().mean()
            (grad,) = torch.autograd.grad(loss + 1e-2 * tv, x)
            x.grad = grad
            optimizer.step()
    result = x.detach().clone()
    if inv_std is not None:
        result = result / torch.tensor(inv_std, dtype=result.dtype, device=result.device).view(1, -1, 1, 1)
    if inv_mean is not None:
        result = result - torch.tensor(inv_mean, dtype=result.dtype, device=result.device).view(1, -1, 1, 1)
    return _to_image(result)
