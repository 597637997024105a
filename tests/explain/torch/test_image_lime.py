import os

import numpy as np
import pytest
import torch
from lime import lime_image

from kovix.explain.torch import image_lime as kovix_image_lime
from kovix.explain.torch.algorithms.darknet.image_lime_darknet import lime_img_darknet
from kovix.explain.torch.algorithms.image_lime import get_preprocess_transform, lime_img

pytestmark = pytest.mark.heavy


class Detector(torch.nn.Module):
    """Darknet-like: returns (detections N x B x (5 + K), raw)."""

    def __init__(self, cnn, boxes=3):
        super().__init__()
        self.cnn = cnn
        self.boxes = boxes

    def forward(self, x):
        scores = self.cnn(x)
        n = scores.shape[0]
        box_cols = torch.full((n, self.boxes, 5), 100.0)
        det = torch.cat([box_cols, scores[:, None, :].expand(n, self.boxes, -1)], dim=2)
        return det, None


def run_lime(fn, model, picture, out_class, out_dir, seed=0):
    np.random.seed(seed)
    return fn(model, picture, out_class, out_dir, 0.0)


def test_preprocess_transform_only_scales(picture):
    t = get_preprocess_transform()(np.array(picture))
    assert t.shape == (3, 20, 28)
    torch.testing.assert_close(t[:, 0, 0], torch.tensor(np.array(picture)[0, 0] / 255.0, dtype=torch.float32))


def test_result_is_the_saved_8_bit_image_over_255(tiny_cnn, picture, tmp_path):
    result = run_lime(lime_img, tiny_cnn, picture, 7, str(tmp_path))
    assert result.shape == (20, 28, 3)
    assert result.dtype == np.float64
    assert 0.0 <= result.min() and result.max() <= 1.0
    np.testing.assert_allclose(result * 255, np.round(result * 255), atol=1e-9)
    assert os.listdir(tmp_path) == ["7_LIME.jpg"]
    # Without a directory: nothing written, the same (seeded) result.
    np.testing.assert_array_equal(run_lime(lime_img, tiny_cnn, picture, 7, None), result)
    assert os.listdir(tmp_path) == ["7_LIME.jpg"]


@pytest.mark.parametrize(
    "out_class, name",
    [("cat\n\n", "cat_LIME.jpg"), ("cat \n", "cat _LIME.jpg"), (3, "3_LIME.jpg")],
)
def test_file_name_strips_only_newlines(monkeypatch, tiny_cnn, picture, tmp_path, out_class, name):
    monkeypatch.setattr(lime_image.LimeImageExplainer, "explain_instance", _fast_explain)
    run_lime(lime_img, tiny_cnn, picture, out_class, str(tmp_path))
    assert os.listdir(tmp_path) == [name]


def test_empty_out_dir_writes_into_the_working_directory(monkeypatch, tiny_cnn, picture, tmp_path):
    monkeypatch.setattr(lime_image.LimeImageExplainer, "explain_instance", _fast_explain)
    monkeypatch.chdir(tmp_path)
    run_lime(lime_img, tiny_cnn, picture, "dog", "")
    assert os.listdir(tmp_path) == ["dog_LIME.jpg"]


@pytest.mark.parametrize("explain", ["lime_img", "lime_img_darknet"])
def test_each_modules_mode_is_put_back(monkeypatch, tiny_cnn, picture, explain):
    modes_seen = []

    def spy(self, image, classifier_fn, **kwargs):
        modes_seen.append([m.training for m in tiny_cnn.modules()])
        return _fast_explain(self, image, classifier_fn, **kwargs)

    monkeypatch.setattr(lime_image.LimeImageExplainer, "explain_instance", spy)
    model = tiny_cnn if explain == "lime_img" else Detector(tiny_cnn)
    model.train()
    tiny_cnn.features[0].eval()  # a frozen layer inside a model in training
    before = [m.training for m in model.modules()]

    run_lime(lime_img if explain == "lime_img" else lime_img_darknet, model, picture, 0, None)

    assert len(modes_seen) == 1 and not any(modes_seen[0])  # explained in evaluation mode
    assert [m.training for m in model.modules()] == before


def test_darknet_scores_ignore_box_columns(monkeypatch, tiny_cnn, picture, tmp_path):
    captured = {}

    def spy(self, image, classifier_fn, **kwargs):
        captured["fn"] = classifier_fn
        return _fast_explain(self, image, classifier_fn, **kwargs)

    monkeypatch.setattr(lime_image.LimeImageExplainer, "explain_instance", spy)
    detector = Detector(tiny_cnn)
    result = run_lime(lime_img_darknet, detector, picture, "car", str(tmp_path))
    assert result.shape == (20, 28, 3)
    assert os.listdir(tmp_path) == ["car_LIME.jpg"]
    images = [np.array(picture), np.zeros_like(np.array(picture))]
    probs = captured["fn"](images)
    np.testing.assert_allclose(probs.sum(axis=1), 1.0, rtol=1e-6)
    with torch.no_grad():
        batch = torch.stack([get_preprocess_transform()(i) for i in images])
        expected = torch.softmax(tiny_cnn(batch) * detector.boxes, dim=1).numpy()
    np.testing.assert_allclose(probs, expected, rtol=1e-5)


def test_darknet_lime_end_to_end(tiny_cnn, picture):
    result = run_lime(lime_img_darknet, Detector(tiny_cnn), picture, 0, None)
    assert result.shape == (20, 28, 3)
    assert 0.0 <= result.min() and result.max() <= 1.0


_real_explain = lime_image.LimeImageExplainer.explain_instance


def _fast_explain(self, image, classifier_fn, **kwargs):
    """The library's explanation with few samples: these tests are about what happens around it."""
    assert kwargs == {"top_labels": 1, "hide_color": 0, "num_samples": 1000}
    return _real_explain(self, image, classifier_fn, top_labels=1, hide_color=0, num_samples=40)


@pytest.mark.parametrize(
    "explain",
    [
        lambda model, picture, out_dir: lime_img(model, picture, 0, out_dir, 0.0),
        lambda model, picture, out_dir: kovix_image_lime(model, picture, 0, num_samples=10),
    ],
    ids=["lime_img", "image_lime"],
)
def test_model_without_three_input_channels_is_refused(explain, tiny_torch_classifier, picture, tmp_path):
    grey_model = tiny_torch_classifier(in_channels=1)
    with pytest.raises(ValueError, match=r"LIME segments RGB images.* takes 1 channel"):
        explain(grey_model, picture, str(tmp_path))
    assert not os.listdir(tmp_path)
