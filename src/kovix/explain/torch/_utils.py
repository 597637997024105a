"""Shared machinery of the Torch explanation functions: modes, hooks, targets and map shaping."""

from __future__ import annotations

import io
import logging
import warnings
import weakref
from collections.abc import Sequence

import numpy as np
import torch
from torch import nn

from kovix._modes import eval_mode as eval_mode  # the explanation modules take it from here

log = logging.getLogger(__name__)

MAP_TYPES = ("default", "grayscale", "heatmap")
_CONV_TYPES = (nn.Conv1d, nn.Conv2d, nn.Conv3d)


def model_device(model: nn.Module) -> torch.device:
    return next(model.parameters()).device


def input_leaf(prep_img: torch.Tensor) -> torch.Tensor:
    """A fresh float copy of the input that tracks its own gradient."""
    return prep_img.detach().clone().float().requires_grad_(True)


def target_scores(output: torch.Tensor, target_class: int | None) -> tuple[torch.Tensor, int]:
    """Scores of the target class, one per image, and the class; None picks the first image's top class."""
    if target_class is None:
        target_class = int(torch.argmax(output[0]).item())
    return output[:, target_class], int(target_class)


def resolve_class(model: nn.Module, x: torch.Tensor, target_class: int | None) -> int:
    """`target_class`, or the top class of the model on the first image of `x` when it is None."""
    if target_class is not None:
        return int(target_class)
    with torch.no_grad():
        return int(torch.argmax(model(x[:1])[0]).item())


def normalize(a: np.ndarray) -> np.ndarray:
    """Min-max scale to [0, 1]; a constant array becomes zeros."""
    a = np.asarray(a, dtype=np.float32)
    lo, hi = float(a.min()), float(a.max())
    if hi - lo <= 0:
        return np.zeros_like(a)
    return (a - lo) / (hi - lo)


def to_map(a: np.ndarray, map_type: str) -> np.ndarray:
    """Shape a channels-first attribution (C x H x W, or H x W) into a displayable map in [0, 1].

    "default": colour (H x W x C) min-max scaled, or H x W for a single plane;
    "grayscale": H x W, absolute values summed over channels and clipped at the 99th percentile;
    "heatmap": H x W, values summed over channels and min-max scaled.
    """
    if map_type not in MAP_TYPES:
        raise ValueError(f"map_type must be one of {', '.join(map(repr, MAP_TYPES))}, got {map_type!r}")
    a = np.asarray(a, dtype=np.float32)
    if map_type == "default":
        return normalize(np.transpose(a, (1, 2, 0)) if a.ndim == 3 else a)
    if map_type == "grayscale":
        g = np.abs(a).sum(axis=0) if a.ndim == 3 else np.abs(a)
        top = float(np.percentile(g, 99))
        if top <= 0:
            return np.zeros_like(g)
        return np.clip(g / top, 0.0, 1.0)
    return normalize(a.sum(axis=0) if a.ndim == 3 else a)


def resize_plane(plane: torch.Tensor, size: tuple[int, int]) -> torch.Tensor:
    """Bilinear resize of an h x w tensor to `size` = (height, width)."""
    return torch.nn.functional.interpolate(
        plane[None, None], size=size, mode="bilinear", align_corners=False
    )[0, 0]


def image_hw(image, fallback: torch.Tensor) -> tuple[int, int]:
    """(height, width) of a Pillow image or H x W (x C) array; else of the N x C x H x W `fallback`."""
    if image is None:
        return int(fallback.shape[2]), int(fallback.shape[3])
    if hasattr(image, "size") and not hasattr(image, "shape"):
        width, height = image.size
        return int(height), int(width)
    return int(image.shape[0]), int(image.shape[1])


def input_channels(model: nn.Module, default: int = 3) -> int:
    """Channels the model's first convolution expects."""
    for m in model.modules():
        if isinstance(m, _CONV_TYPES):
            return int(m.in_channels)
    return default


class ConvTaps:
    """Records the output of every convolution call during a forward pass; hooks go in `release()`."""

    def __init__(self, model: nn.Module) -> None:
        self.outputs: list[tuple[str, torch.Tensor]] = []
        self._handles = []
        for name, module in model.named_modules():
            if isinstance(module, _CONV_TYPES):
                self._handles.append(module.register_forward_hook(self._hook(name)))

    def _hook(self, name: str):
        def record(_module, _inputs, output):
            self.outputs.append((name, output))

        return record

    def release(self) -> None:
        for handle in self._handles:
            handle.remove()
        self._handles.clear()

    def __enter__(self) -> ConvTaps:
        return self

    def __exit__(self, *exc) -> None:
        self.release()


class GuidedRelu:
    """Lets only positive gradients flow back through the model's ReLU modules while active.

    In-place ReLUs are switched to out-of-place for the duration, since backward hooks
    cannot see through in-place updates. ReLUs called as functions are not affected.
    """

    def __init__(self, model: nn.Module) -> None:
        self._handles = []
        self._inplace: list[nn.ReLU] = []
        for module in model.modules():
            if isinstance(module, nn.ReLU):
                if module.inplace:
                    module.inplace = False
                    self._inplace.append(module)
                self._handles.append(module.register_full_backward_hook(_positive_grad))

    def release(self) -> None:
        for handle in self._handles:
            handle.remove()
        self._handles.clear()
        for module in self._inplace:
            module.inplace = True
        self._inplace.clear()

    def __enter__(self) -> GuidedRelu:
        return self

    def __exit__(self, *exc) -> None:
        self.release()


def _positive_grad(_module, grad_input, _grad_output):
    return tuple(None if g is None else g.clamp(min=0.0) for g in grad_input)


# Exported Conv node names per model and input shape; the export runs once per pair.
_node_cache: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def conv_node_names(model: nn.Module, prep_img: torch.Tensor) -> list[str]:
    """Names of the Conv nodes of the model's ONNX export, in graph order.

    The export is torch.onnx.export's TorchScript exporter (dynamo=False), whose node names
    carry the module scope (e.g. "/features/features.0/Conv"): the same names the engine's
    model view shows.
    """
    key = (tuple(prep_img.shape), str(prep_img.dtype))
    per_model = _node_cache.setdefault(model, {})
    if key not in per_model:
        import onnx  # only needed for models whose layers are picked by node name

        buffer = io.BytesIO()
        example = prep_img.detach().clone()
        with warnings.catch_warnings(), torch.no_grad():
            warnings.simplefilter("ignore")
            torch.onnx.export(model, (example,), buffer, dynamo=False)  # type: ignore[arg-type]
        graph = onnx.load_from_string(buffer.getvalue()).graph
        per_model[key] = [n.name for n in graph.node if n.op_type == "Conv"]
    return per_model[key]


def match_nodes(node_names: Sequence[str], calls: Sequence[str]) -> dict[str, int]:
    """Map each exported Conv node to the index of the convolution call that produced it.

    The exporter emits one Conv node per convolution call, in call order, so the lists are
    matched by position. When the counts differ (a convolution called as a function, say),
    nodes are matched by the module path in their scope name instead, and unmatched ones
    are left out.
    """
    if len(node_names) == len(calls):
        return {name: i for i, name in enumerate(node_names)}
    log.debug("%d Conv nodes for %d convolution calls; matching by scope name", len(node_names), len(calls))
    used: set[int] = set()
    mapping: dict[str, int] = {}
    for name in node_names:
        parts = [p for p in name.split("/") if p]
        scope = parts[-2] if len(parts) >= 2 else ""
        for i, qualname in enumerate(calls):
            if i not in used and qualname == scope:
                mapping[name] = i
                used.add(i)
                break
    return mapping


def select_nodes(mapping: dict[str, int], layer_list: Sequence[str] | None) -> list[str]:
    """The node names to compute: all mapped ones for None, else the listed ones that map."""
    if layer_list is None:
        return list(mapping)
    unknown = [n for n in layer_list if n not in mapping]
    if unknown:
        log.debug("no convolution found for nodes %s", unknown)
    return [n for n in layer_list if n in mapping]
