"""Picture to model input."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import torch
from PIL import Image


def preprocess_image(
    pil_im,
    mean: Sequence[float] | None = None,
    std: Sequence[float] | None = None,
    resize_im: bool = False,
) -> torch.Tensor:
    """Turn a picture into a 1 x C x H x W float tensor with values in [0, 1], then normalised.

    `pil_im` is a Pillow image (in its own mode) or an H x W (x C) array of 8-bit values.
    `mean` and `std` are per-channel; None skips that part of the normalisation.
    With `resize_im` the picture is first resized to 224 x 224.
    """
    if resize_im:
        if not isinstance(pil_im, Image.Image):
            pil_im = Image.fromarray(np.asarray(pil_im, dtype=np.uint8))
        pil_im = pil_im.resize((224, 224), Image.Resampling.LANCZOS)
    arr = np.asarray(pil_im, dtype=np.float32) / 255.0
    if arr.ndim == 2:
        arr = arr[:, :, None]
    tensor = torch.from_numpy(np.ascontiguousarray(arr.transpose(2, 0, 1)))
    return normalise(tensor, mean, std).unsqueeze(0)


def normalise(
    tensor: torch.Tensor, mean: Sequence[float] | None, std: Sequence[float] | None
) -> torch.Tensor:
    """A C x H x W tensor less `mean`, divided by `std`, channel by channel; None skips that part."""
    channels = tensor.shape[0]
    for name, values in (("mean", mean), ("std", std)):
        if values is not None and len(values) != channels:
            raise ValueError(f"{name} has {len(values)} values, the image has {channels} channels")
    if mean is not None:
        tensor = tensor - torch.tensor(mean, dtype=torch.float32).view(-1, 1, 1)
    if std is not None:
        tensor = tensor / torch.tensor(std, dtype=torch.float32).view(-1, 1, 1)
    return tensor
