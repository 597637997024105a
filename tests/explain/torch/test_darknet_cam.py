import numpy as np
import pytest
import torch
from torch import nn

from kovix.explain.torch.algorithms.darknet.darknet_cam import CamExtractorDarknet, DarknetCam

pytestmark = pytest.mark.heavy


def batch(n=1, h=16, w=24, seed=0):
    return torch.rand((n, 3, h, w), generator=torch.Generator().manual_seed(seed))


def test_walk_matches_the_models_own_forward(darknet):
    # Covers upsample, shortcut, the route fallback, the later read of the halved map,
    # the first-entry-only shortcut and the unknown layer kind (whose module must not run).
    darknet.eval()
    x = batch(2)
    conv_output, flat, raw = CamExtractorDarknet(darknet, 5).forward_pass(x)
    detections, expected_raw = darknet(x)
    assert conv_output.shape == (2, 8, 8, 12)
    assert flat.shape == (2, detections[0].numel())
    torch.testing.assert_close(flat, detections.view(2, -1))
    torch.testing.assert_close(raw, expected_raw)


def test_route_concatenates_in_entry_order_after_halving(darknet):
    x = batch()
    taps = {}
    darknet.module_list[1].register_forward_hook(lambda m, i, o: taps.setdefault("l1", o))
    darknet.module_list[0].register_forward_hook(lambda m, i, o: taps.setdefault("l0", o))
    route, _, _ = CamExtractorDarknet(darknet, 4).forward_pass(x)
    l3 = darknet.module_list[2](taps["l1"]) + taps["l0"]
    expected = torch.cat([taps["l1"], torch.nn.functional.interpolate(l3, scale_factor=[0.5, 0.5])], 1)
    torch.testing.assert_close(route, expected)


def test_single_entry_route_passes_the_same_tensor(parts):
    first = parts.conv(3, 4)
    seen = []
    first.register_forward_hook(lambda m, i, o: seen.append(o))
    defs = [
        {"type": "convolutional"},
        {"type": "route", "layers": [-1]},
        {"type": "convolutional"},
        {"type": "yolo"},
    ]
    model = parts.DefsModel(defs, [first, nn.Identity(), parts.head(4), parts.YoloHead()]).eval()
    route, _, _ = CamExtractorDarknet(model, 1).forward_pass(batch())
    assert route is seen[0]


def test_unknown_kind_keeps_the_running_value_and_its_slot(parts):
    defs = [
        {"type": "convolutional"},
        {"type": "reorg"},
        {"type": "shortcut", "from": [-2]},
        {"type": "yolo"},
    ]
    first = parts.conv(3, 2 * (5 + parts.NUM_CLASSES))
    model = parts.DefsModel(defs, [first, parts.MustNotRun(), nn.Identity(), parts.YoloHead()]).eval()
    x = batch()
    passed, _, raw = CamExtractorDarknet(model, 1).forward_pass(x)
    torch.testing.assert_close(passed, first(x))
    # The shortcut reads index -2, i.e. layer 0, only if the unknown layer took a slot.
    expected_raw = parts.YoloHead()(2 * first(x), (416, 416))[1]
    torch.testing.assert_close(raw, expected_raw)


def test_yolo_gets_fixed_image_size(darknet):
    darknet.eval()
    CamExtractorDarknet(darknet, 0).forward_pass(batch(h=32, w=48))
    assert darknet.module_list[9].img_sizes == [(416, 416)]


def test_unmatched_target_layer_hooks_nothing(darknet):
    darknet.eval()
    extractor = CamExtractorDarknet(darknet, -1)
    conv_output, flat, _ = extractor.forward_pass(batch())
    flat.sum().backward()
    assert conv_output is None
    assert extractor.gradients is None


@pytest.mark.parametrize("target_class", [0, 2])
def test_backward_is_seeded_at_the_class_channel(darknet, target_class):
    x = batch(2)
    cam = DarknetCam(darknet, 5)
    cam.generate_cam(x, target_class)
    conv_output, flat, raw = CamExtractorDarknet(darknet, 5).forward_pass(x)
    detections = flat.view(raw.shape)
    (expected,) = torch.autograd.grad(detections[..., 5 + target_class].sum(), conv_output)
    torch.testing.assert_close(cam.extractor.gradients, expected)


def test_map_has_the_input_size_and_8_bit_steps(darknet):
    result = DarknetCam(darknet, 5).generate_cam(batch(2, h=20, w=30), 1)
    assert result.shape == (20, 30)
    assert result.dtype == np.float64
    assert 0.0 <= result.min() and result.max() <= 1.0
    np.testing.assert_allclose(result * 255, np.round(result * 255), atol=1e-9)


def test_default_class_is_the_top_class_summed_over_boxes(darknet, parts):
    x = batch()
    darknet.eval()
    raw = darknet(x)[1]
    with torch.no_grad():
        top = int(torch.sigmoid(raw)[..., 5:].reshape(-1, parts.NUM_CLASSES).sum(0).argmax())
    cam = DarknetCam(darknet, 5)
    np.testing.assert_array_equal(cam.generate_cam(x), cam.generate_cam(x, top))


@pytest.mark.parametrize("case", ["no such layer", "layer off the path"])
def test_no_captured_gradient_prints_the_layer_and_returns_none(darknet, parts, capsys, case):
    if case == "no such layer":
        model, target = darknet, 99
    else:
        # Layer 1 is skipped by the route that follows it, so the head does not depend on it.
        defs = [
            {"type": "convolutional"},
            {"type": "convolutional"},
            {"type": "route", "layers": [-2]},
            {"type": "convolutional"},
            {"type": "yolo"},
        ]
        modules = [parts.conv(3, 4), parts.conv(4, 4), nn.Identity(), parts.head(4), parts.YoloHead()]
        model, target = parts.DefsModel(defs, modules), 1
    cam = DarknetCam(model, target)
    assert cam.generate_cam(batch(), 0) is None
    assert capsys.readouterr().out == f"{target}\n"


def test_stale_gradient_is_not_reused(darknet, capsys):
    cam = DarknetCam(darknet, 5)
    assert cam.generate_cam(batch(), 0) is not None
    cam.extractor.target_layer = 99
    assert cam.generate_cam(batch(), 0) is None
    assert capsys.readouterr().out == "5\n"


def test_constant_map_becomes_zeros(parts):
    dead = nn.Conv2d(3, 4, 3, padding=1)
    nn.init.zeros_(dead.weight)
    nn.init.zeros_(dead.bias)
    defs = [{"type": "convolutional"}, {"type": "convolutional"}, {"type": "yolo"}]
    model = parts.DefsModel(defs, [dead, parts.head(4), parts.YoloHead()])
    result = DarknetCam(model, 0).generate_cam(batch(), 0)
    assert not np.isnan(result).any()
    assert (result == 0).all()


def test_hook_is_removed_when_the_call_fails(darknet, parts):
    cam = DarknetCam(darknet, 5)
    with pytest.raises(IndexError):
        cam.generate_cam(batch(), parts.NUM_CLASSES)
    assert cam.extractor._hook_handle is None
