import copy
import io
import warnings

import numpy as np
import onnx
import pytest
import torch
from torch import nn

import kovix.explain.torch as kxt
from kovix.explain.torch._utils import match_nodes, to_map

pytestmark = pytest.mark.heavy


def prep(picture):
    return kxt.preprocess_image(picture, None, None, resize_im=False)


def dashboard_layer_list(model, x):
    """Conv nodes as the dashboard lists them from the model's export."""
    buffer = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(model, (x,), buffer, opset_version=12, dynamo=False)
    graph = onnx.load_from_string(buffer.getvalue()).graph
    return [n.name for n in graph.node if n.op_type == "Conv" and "Conv" in n.name]


def assert_hooks_gone(model):
    for m in model.modules():
        assert not m._forward_hooks and not m._backward_hooks
        if isinstance(m, nn.ReLU):
            assert m.inplace


# preprocess_image


def test_preprocess_scales_and_normalises(picture):
    arr = np.array(picture, dtype=np.float32) / 255
    x = kxt.preprocess_image(picture, [0.5, 0.25, 0.0], [0.5, 0.5, 2.0], resize_im=False)
    assert x.shape == (1, 3, 20, 28) and x.dtype == torch.float32
    expected = (arr - [0.5, 0.25, 0.0]) / [0.5, 0.5, 2.0]
    np.testing.assert_allclose(x[0].permute(1, 2, 0).numpy(), expected, rtol=1e-6)
    torch.testing.assert_close(prep(picture)[0].permute(1, 2, 0), torch.from_numpy(arr))


@pytest.mark.parametrize("mode, channels", [("L", 1), ("RGBA", 4)])
def test_preprocess_keeps_the_pictures_mode(picture, mode, channels):
    assert prep(picture.convert(mode)).shape == (1, channels, 20, 28)


def test_preprocess_resize_and_bad_mean(picture):
    assert kxt.preprocess_image(picture, None, None, resize_im=True).shape == (1, 3, 224, 224)
    with pytest.raises(ValueError, match="mean has 2 values, the image has 3 channels"):
        kxt.preprocess_image(picture, [0.5, 0.5], None)


# gradient maps: each checked to ignore what the model cannot see


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x: kxt.vanilla_backprop(m, x, 1, "1", grad_times_image=False),
        lambda m, x: kxt.vanilla_backprop(m, x, 1, "1", grad_times_image=True),
        lambda m, x: kxt.guided_backprop(m, x, 1, "1", map_type="default", smooth_grad=False),
        lambda m, x: kxt.guided_backprop(m, x, 1, "1", map_type="default", smooth_grad=True),
        lambda m, x: kxt.integrated_gradients(m, 1, "1", x, steps=20),
    ],
    ids=["vbp", "gxi", "gbp", "gbp-smooth", "ig"],
)
def test_gradient_maps_stay_where_the_model_looks(top_left_net, picture, call):
    x = prep(picture)
    result = call(top_left_net, x)
    assert result.shape[:2] == (20, 28)
    assert result.dtype == np.float32
    assert 0.0 <= result.min() and result.max() <= 1.0
    outside = result.copy()
    outside[:10, :14] = 0
    assert result[:10, :14].max() > 0
    # Min-max scaling of colour maps lifts zero gradients to a constant level.
    assert np.ptp(outside.reshape(-1, *result.shape[2:])[10 * 28 :], axis=0).max() == 0


def test_grad_times_image_differs_from_plain_gradient(tiny_cnn, picture):
    x = prep(picture)
    plain = kxt.vanilla_backprop(tiny_cnn, x, 2, "2", grad_times_image=False)
    times = kxt.vanilla_backprop(tiny_cnn, x, 2, "2", grad_times_image=True)
    assert not np.allclose(plain, times)


def test_integrated_gradients_batching_changes_nothing(tiny_cnn, picture):
    x = prep(picture)
    one = kxt.integrated_gradients(tiny_cnn, 0, "0", x, steps=30, batch_size=1)
    many = kxt.integrated_gradients(tiny_cnn, 0, "0", x, steps=30, batch_size=7)
    np.testing.assert_allclose(one, many, atol=1e-5)


def test_unknown_map_type_names_the_choices(tiny_cnn, picture):
    with pytest.raises(
        ValueError, match="map_type must be one of 'default', 'grayscale', 'heatmap', got 'jet'"
    ):
        kxt.guided_backprop(tiny_cnn, prep(picture), 0, "0", map_type="jet", smooth_grad=False)


# Grad-CAM and guided Grad-CAM


def test_gradcam_keys_are_the_dashboards_conv_nodes(tiny_cnn, picture):
    x = prep(picture)
    nodes = dashboard_layer_list(tiny_cnn, x)
    assert len(nodes) == 2
    maps = kxt.gradcam(tiny_cnn, None, None, x, picture, layer_list=None, map_type="heatmap")
    assert list(maps) == nodes
    for m in maps.values():
        assert m.shape == (20, 28) and m.dtype == np.float32
        assert 0.0 <= m.min() and m.max() <= 1.0
    assert_hooks_gone(tiny_cnn)


def test_gradcam_follows_the_layer_list(tiny_cnn, picture):
    x = prep(picture)
    nodes = dashboard_layer_list(tiny_cnn, x)
    picked = kxt.gradcam(
        tiny_cnn, 1, "1", x, picture, layer_list=[nodes[1], "/no/such/Conv"], map_type="heatmap"
    )
    assert list(picked) == [nodes[1]]
    everything = kxt.gradcam(tiny_cnn, 1, "1", x, picture, layer_list=None, map_type="heatmap")
    np.testing.assert_array_equal(picked[nodes[1]], everything[nodes[1]])


def test_gradcam_map_follows_the_original_pictures_size(tiny_cnn, picture):
    x = prep(picture)
    maps = kxt.gradcam(tiny_cnn, 1, "1", x, picture.resize((14, 10)), layer_list=None, map_type="heatmap")
    assert {m.shape for m in maps.values()} == {(10, 14)}


def test_gradcam_maps_the_conv_that_sees_the_class_evidence(picture):
    class TwoBranch(nn.Module):
        # Only branch "seen" reaches the output; "unseen" is computed and ignored.
        def __init__(self):
            super().__init__()
            self.seen = nn.Conv2d(3, 4, 3, padding=1)
            self.unseen = nn.Conv2d(3, 4, 3, padding=1)
            self.fc = nn.Linear(4, 3)

        def forward(self, x):
            kept = self.seen(x)
            dropped = self.unseen(x)
            return self.fc(torch.relu(kept).mean(dim=(2, 3))) + 0 * dropped.mean()

    torch.manual_seed(0)
    model = TwoBranch().eval()
    x = prep(picture)
    maps = kxt.gradcam(model, 0, "0", x, picture, layer_list=None, map_type="heatmap")
    assert list(maps) == ["/seen/Conv", "/unseen/Conv"]
    assert maps["/seen/Conv"].max() > 0
    assert (maps["/unseen/Conv"] == 0).all()


def test_guided_gradcam_and_hooks_released_on_error(tiny_cnn, picture):
    x = prep(picture)
    maps = kxt.guided_gradcam(tiny_cnn, 1, "1", x, layer_list=None, map_type="grayscale")
    assert list(maps) == dashboard_layer_list(tiny_cnn, x)
    assert all(m.shape == (20, 28) and 0 <= m.min() and m.max() <= 1 for m in maps.values())
    assert_hooks_gone(tiny_cnn)
    with pytest.raises(IndexError):
        kxt.guided_gradcam(tiny_cnn, 99, "99", x, layer_list=None, map_type="grayscale")
    assert_hooks_gone(tiny_cnn)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x, pic: kxt.gradcam(m, 1, "1", x, pic, layer_list=None, map_type="heatmap"),
        lambda m, x, pic: kxt.image_lime(m, pic, 1, min_weight=0.0, num_samples=20),
    ],
    ids=["gcam", "lime"],
)
def test_explanations_keep_the_models_mode(tiny_cnn, picture, call):
    tiny_cnn.train()
    call(tiny_cnn, prep(picture), picture)
    assert all(m.training for m in tiny_cnn.modules())


def test_match_nodes_falls_back_to_scope_names():
    nodes = ["/a/Conv", "/Conv", "/b/b.0/Conv"]
    calls = ["a", "b.0"]
    assert match_nodes(nodes, calls) == {"/a/Conv": 0, "/b/b.0/Conv": 1}
    assert match_nodes(["/x/Conv", "/y/Conv"], ["p", "q"]) == {"/x/Conv": 0, "/y/Conv": 1}


# images made through the model


def test_image_generation_raises_the_class_score(tiny_cnn):
    img = kxt.image_generation(tiny_cnn, 2, True, image_size=(24, 16), iterations=30)
    assert img.shape == (16, 24, 3)
    assert 0.0 <= img.min() and img.max() <= 1.0
    with torch.no_grad():
        made = tiny_cnn(torch.from_numpy(img).permute(2, 0, 1)[None])[0]
        grey = tiny_cnn(torch.full((1, 3, 16, 24), 0.5))[0]
    assert made[2] - made.max() >= grey[2] - grey.max()
    assert made[2] > grey[2]


@pytest.mark.parametrize("layer_list", [None, "first"])
def test_inverted_representation(tiny_cnn, picture, layer_list):
    x = prep(picture)
    if layer_list == "first":
        layer_list = dashboard_layer_list(tiny_cnn, torch.zeros(1, 3, 16, 24))[:1]
    img = kxt.inverted_representation(
        tiny_cnn, x, [-0.5] * 3, [2.0] * 3, image_size=(24, 16), layer_list=layer_list
    )
    assert img.shape == (16, 24, 3)
    assert 0.0 <= img.min() and img.max() <= 1.0
    assert_hooks_gone(tiny_cnn)


def test_image_lime_explains_the_given_class(tiny_cnn, picture):
    np.random.seed(0)
    img = kxt.image_lime(tiny_cnn, picture, 3, min_weight=0.0, num_samples=60)
    assert img.shape == (20, 28, 3)
    assert 0.0 <= img.min() and img.max() <= 1.0


def test_dashboard_call_shapes(tiny_cnn, picture):
    """Every function once, called exactly as the dashboard calls it."""
    x = prep(picture)
    calls = {
        "img_gen": lambda: kxt.image_generation(tiny_cnn, 1, True),
        "lime": lambda: kxt.image_lime(tiny_cnn, picture, 1, min_weight=0.0),
        "vbp": lambda: kxt.vanilla_backprop(tiny_cnn, x, 1, "1", grad_times_image=False),
        "gbp": lambda: kxt.guided_backprop(tiny_cnn, x, 1, "1", map_type="default", smooth_grad=False),
        "gcam": lambda: kxt.gradcam(tiny_cnn, 1, "1", x, picture, layer_list=None, map_type="heatmap"),
        "ggcam": lambda: kxt.guided_gradcam(tiny_cnn, 1, "1", x, layer_list=None, map_type="grayscale"),
        "inv_rep": lambda: kxt.inverted_representation(
            tiny_cnn, x, None, None, image_size=(224, 224), layer_list=None
        ),
        "ig": lambda: kxt.integrated_gradients(tiny_cnn, 1, "1", x, steps=100),
    }
    np.random.seed(0)
    results = {key: call() for key, call in calls.items()}
    assert results["img_gen"].shape == (224, 224, 3)
    assert results["inv_rep"].shape == (224, 224, 3)
    assert results["gbp"].shape == (20, 28, 3)
    for key in ("lime",):
        assert results[key].shape == (20, 28, 3)
    for key in ("vbp", "ig"):
        assert results[key].shape == (20, 28)
    for key in ("gcam", "ggcam"):
        assert all(isinstance(k, str) and "Conv" in k for k in results[key])


class _GuidedReluFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return x.clamp(min=0)

    @staticmethod
    def backward(ctx, grad):
        (x,) = ctx.saved_tensors
        return grad.clamp(min=0) * (x > 0)


class _GuidedRelu(nn.Module):
    def forward(self, x):
        return _GuidedReluFn.apply(x)


def test_guided_backprop_passes_only_positive_gradients(tiny_cnn, picture):
    x = prep(picture)
    reference = copy.deepcopy(tiny_cnn)
    reference.features[1] = _GuidedRelu()
    reference.features[3] = _GuidedRelu()
    leaf = x.clone().requires_grad_(True)
    (expected,) = torch.autograd.grad(reference(leaf)[0, 2], leaf)
    result = kxt.guided_backprop(tiny_cnn, x, 2, "2", map_type="default", smooth_grad=False)
    np.testing.assert_allclose(result, to_map(expected[0].numpy(), "default"), atol=1e-6)
    plain = kxt.vanilla_backprop(tiny_cnn, x, 2, "2", grad_times_image=False, map_type="default")
    assert not np.allclose(result, plain, atol=1e-3)
