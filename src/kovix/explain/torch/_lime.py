"""LIME machinery shared by the Torch LIME entry points."""

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import torch
import torch.nn.functional as F
from lime import lime_image
from skimage.segmentation import mark_boundaries
from torchvision import transforms

from kovix.explain.torch._preprocess import normalise
from kovix.explain.torch._utils import eval_mode


def check_rgb_model(model: torch.nn.Module) -> None:
    """Refuse a model whose first convolution does not take the 3 channels of the RGB images LIME makes."""
    first = next((m for m in model.modules() if isinstance(m, torch.nn.modules.conv._ConvNd)), None)
    if first is not None and first.in_channels != 3:
        raise ValueError(
            f"model: LIME segments RGB images and feeds the model 3-channel input, but the model's first "
            f"convolution takes {first.in_channels} channel(s); pass a model that takes 3 x H x W images "
            "(for a grey-scale model, wrap it to average the three channels first)"
        )


def make_batch_predict(
    model, preprocess_transform, scores: Callable[[Any], Any]
) -> Callable[[Sequence[np.ndarray]], np.ndarray]:
    """Classifier function for LIME: images in, one softmax row per image out.

    Raises:
        ValueError: the model's first convolution does not take 3 channels (LIME feeds it RGB images).
    """
    check_rgb_model(model)

    def batch_predict(images):
        model.eval()
        batch = torch.stack(tuple(preprocess_transform(i) for i in images), dim=0)
        device = next(model.parameters()).device
        batch = batch.to(device)
        logits = scores(model(batch))
        probs = F.softmax(logits, dim=1)
        return probs.detach().cpu().numpy()

    return batch_predict


def boundary_image(
    img,
    batch_predict: Callable,
    min_weight: float,
    label: int | None = None,
    num_samples: int = 1000,
) -> np.ndarray:
    """Explain `img` with LIME and return the 8-bit image with the selected regions outlined.

    With `label` None the model's top label is explained, else that label.
    """
    explainer = lime_image.LimeImageExplainer()
    processed_image = np.array(img)
    if label is None:
        explanation = explainer.explain_instance(
            processed_image, batch_predict, top_labels=1, hide_color=0, num_samples=num_samples
        )
        label = explanation.top_labels[0]
    else:
        explanation = explainer.explain_instance(
            processed_image,
            batch_predict,
            labels=(label,),
            top_labels=None,
            hide_color=0,
            num_samples=num_samples,
        )
    temp, mask = explanation.get_image_and_mask(
        label, positive_only=False, num_features=10, hide_rest=False, min_weight=min_weight
    )
    img_boundary = mark_boundaries(temp / 255.0, mask)
    return (img_boundary * 255).astype(np.uint8)


def image_lime(
    model,
    original_image,
    target_class: int | None,
    min_weight: float = 0.0,
    num_samples: int = 1000,
    mean: Sequence[float] | None = None,
    std: Sequence[float] | None = None,
) -> np.ndarray:
    """LIME outline of the regions for and against `target_class` (None: the top class) on the picture.

    The picture is an RGB Pillow image or an H x W x 3 array of 8-bit values; LIME segments it into
    superpixels and the model sees perturbed copies at the picture's own size, as 3 x H x W tensors with
    values in [0, 1], normalised by `mean` and `std` as `preprocess_image` does (None skips that part), in
    evaluation mode; each module's own mode is put back afterwards. Returns H x W x 3 in [0, 1].

    Raises:
        ValueError: the model's first convolution does not take 3 channels.
    """
    to_tensor = transforms.ToTensor()

    def preprocess(picture: np.ndarray) -> torch.Tensor:
        return normalise(to_tensor(picture), mean, std)

    batch_predict = make_batch_predict(model, preprocess, lambda logits: logits)
    label = None if target_class is None else int(target_class)
    with eval_mode(model):
        out_img = boundary_image(
            original_image, batch_predict, min_weight, label=label, num_samples=num_samples
        )
    return out_img / 255
