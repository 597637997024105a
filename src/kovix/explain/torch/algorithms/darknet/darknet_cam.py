"""Grad-CAM for Darknet/YOLO detectors, with a layer-by-layer forward walk."""

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image


class CamExtractorDarknet:
    """Walks a Darknet/YOLO model layer by layer and keeps the activation and gradient of one layer.

    Args:
        model: a Darknet model with ``module_defs`` (the cfg sections) and ``module_list``.
        target_layer: index of the layer whose activation and gradient are kept.
    """

    def __init__(self, model, target_layer):
        self.model = model
        self.target_layer = target_layer
        self.gradients = None
        # Handle of the gradient hook set by the latest walk; its owner removes it when done.
        self._hook_handle = None

    def save_gradient(self, grad):
        """Gradient hook: keep the target layer's gradient."""
        self.gradients = grad

    def remove_hook(self) -> None:
        """Drop the gradient hook left by the latest walk, if any."""
        if self._hook_handle is not None:
            self._hook_handle.remove()
            self._hook_handle = None

    def forward_pass_on_convolutions(self, x):
        """Run ``x`` through the model's layers; return (target activation, head output 0, head output 1).

        A gradient hook is left on the target activation; ``remove_hook`` drops it.
        """
        layer_outputs = []
        conv_output = None
        x = x.float()
        for i, (module_def, module) in enumerate(
            zip(self.model.module_defs, self.model.module_list, strict=False)
        ):
            kind = module_def["type"]
            if kind in ("convolutional", "upsample", "maxpool"):
                x = module(x)
            elif kind == "route":
                entries = [int(v) for v in module_def["layers"]]
                if len(entries) == 1:
                    x = layer_outputs[entries[0]]
                else:
                    try:
                        x = torch.cat([layer_outputs[j] for j in entries], 1)
                    except Exception:
                        # A route whose second map is twice the size of the first: halve it and retry.
                        layer_outputs[entries[1]] = F.interpolate(
                            layer_outputs[entries[1]], scale_factor=[0.5, 0.5]
                        )
                        x = torch.cat([layer_outputs[j] for j in entries], 1)
            elif kind == "shortcut":
                j = int(module_def["from"][0])
                x = x + layer_outputs[j]
            elif kind == "yolo":
                x = module(x, (416, 416))
            layer_outputs.append(x)
            if i == self.target_layer:
                self._hook_handle = x.register_hook(self.save_gradient)
                conv_output = x
        return conv_output, x[0], x[1]

    def forward_pass(self, x):
        """As ``forward_pass_on_convolutions``, with head output 0 flattened per image."""
        conv_output, x, x_1 = self.forward_pass_on_convolutions(x)
        x = x.view(x.size(0), -1)
        return conv_output, x, x_1


class DarknetCam:
    """Grad-CAM for a Darknet/YOLO model: class activation maps of one layer."""

    def __init__(self, model, target_layer):
        self.model = model
        self.model.eval()
        self.target_layer = target_layer
        self.extractor = CamExtractorDarknet(self.model, target_layer)

    def generate_cam(self, input_image, target_class=None):
        """Grad-CAM map of ``target_class`` at the target layer (None: the class with the largest box scores).

        Args:
            input_image: 1 x 3 x H x W tensor, as the model takes it.
            target_class: class index, or None.

        Returns:
            H x W map in [0, 1] at the input's size, or None (after printing the layer index) when the target
            layer received no gradient.
        """
        # A gradient left by an earlier call must not stand in for one this call failed to capture.
        self.extractor.gradients = None
        try:
            conv_output, model_output, model_output_dims = self.extractor.forward_pass(input_image)
            if target_class is None:
                target_class = _default_class(model_output, model_output_dims)
            one_hot_output = torch.zeros(
                model_output_dims.shape, dtype=torch.float32, device=model_output.device
            )
            one_hot_output[:, :, :, :, 5 + target_class] = 1
            one_hot_output = one_hot_output.view(one_hot_output.size(0), -1)
            self.model.zero_grad()
            model_output.backward(gradient=one_hot_output, retain_graph=True)
            try:
                guided_gradients = self.extractor.gradients.cpu().data.numpy()[0]
            except Exception:
                print(self.target_layer)
                return None
        finally:
            self.extractor.remove_hook()
        target = conv_output.cpu().data.numpy()[0]
        weights = np.mean(guided_gradients, axis=(1, 2))
        cam = np.ones(target.shape[1:], dtype=np.float32)
        for i, w in enumerate(weights):
            cam += w * target[i, :, :]
        cam = np.maximum(cam, 0)
        span = np.max(cam) - np.min(cam)
        # A constant map carries no localisation: it scales to zeros rather than 0/0.
        cam = (cam - np.min(cam)) / span if span > 0 else np.zeros_like(cam)
        cam = np.uint8(cam * 255)
        resized = Image.fromarray(cam).resize((input_image.shape[3], input_image.shape[2]), Image.LANCZOS)
        return np.uint8(resized) / 255


def _default_class(model_output, model_output_dims) -> int:
    """Class whose scores, summed over every box and image of the last head, are largest."""
    scores = model_output.detach().reshape(model_output_dims.shape)
    per_class = scores.reshape(-1, scores.shape[-1])[:, 5:].sum(dim=0)
    return int(torch.argmax(per_class).item())
