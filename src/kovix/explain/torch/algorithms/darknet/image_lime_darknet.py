"""LIME explanation of a Darknet/YOLO detector's top class."""

import os

import numpy as np
import torch
from PIL import Image
from torchvision import transforms

from kovix._modes import eval_mode
from kovix.explain.torch._lime import boundary_image, make_batch_predict


def get_preprocess_transform() -> transforms.Compose:
    """The model's view of a LIME sample: an H x W x 3 picture as a 3 x H x W tensor in [0, 1]."""
    return transforms.Compose([transforms.ToTensor()])


def _class_scores(outputs) -> torch.Tensor:
    # Detections N x boxes x (5 + classes): sum over boxes, drop the box and objectness columns.
    return torch.sum(outputs[0], 1)[:, 5:]


def lime_img_darknet(model, img, out_class, out_dir, min_weight) -> np.ndarray:
    """Outline the regions that drive the detector's top class on `img`; save "<out_class>_LIME.jpg".

    The model runs in evaluation mode; each module's own mode is put back afterwards.
    """
    batch_predict = make_batch_predict(model, get_preprocess_transform(), _class_scores)
    with eval_mode(model):
        out_img = boundary_image(img, batch_predict, min_weight)
    im = Image.fromarray(out_img)
    if out_dir is not None:
        im.save(os.path.join(out_dir, str(out_class).rstrip("\n") + "_LIME.jpg"))
    return out_img / 255
