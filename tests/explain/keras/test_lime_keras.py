import importlib
import sys

import matplotlib.pyplot as plt
import numpy as np
import pytest

from kovix.explain.keras.algorithms.lime_keras import Lime

pytestmark = pytest.mark.heavy


def test_image_file_becomes_224_rgb_batch_in_unit_range(write_image):
    batch = Lime().transform_img_fn([write_image("RGBA", (640, 480))])

    assert batch.shape == (1, 224, 224, 3)
    assert batch.dtype == np.float64
    assert 0.0 <= batch.min() and batch.max() <= 1.0


def test_greyscale_file_gives_three_equal_channels(write_image):
    batch = Lime().transform_img_fn([write_image("L", (50, 40))])
    np.testing.assert_array_equal(batch[..., 0], batch[..., 1])
    np.testing.assert_array_equal(batch[..., 0], batch[..., 2])


def test_paths_keep_their_order(write_image):
    paths = [write_image("RGB", (30, 30), f"{k}.png") for k in range(3)]
    paths[1] = write_image("L", (30, 30), "grey.png")

    batch = Lime().transform_img_fn(paths)

    assert batch.shape == (3, 224, 224, 3)
    assert np.array_equal(batch[1, ..., 0], batch[1, ..., 2])
    assert not np.array_equal(batch[0, ..., 0], batch[0, ..., 2])


def test_array_item_explains_its_first_image_unresized():
    images = np.random.default_rng(0).integers(0, 256, (2, 100, 120, 3), dtype=np.uint8)

    batch = Lime().transform_img_fn([images])

    assert batch.shape == (1, 100, 120, 3)
    np.testing.assert_allclose(batch[0], images[0] / 255.0, rtol=1e-6)


def _explain(fast_model, image_batch, **kwargs):
    np.random.seed(0)
    return Lime().image_lime((image_batch * 255).astype(np.uint8), fast_model, **kwargs)


def test_seeded_explanation_is_repeatable_and_shaped(fast_model, image_batch):
    temp, mask = _explain(fast_model, image_batch, result_dir=None)
    temp_again, mask_again = _explain(fast_model, image_batch, result_dir=None)

    assert temp.shape == (32, 32, 3) and temp.dtype == np.float64
    assert mask.shape == (32, 32) and np.issubdtype(mask.dtype, np.integer)
    assert 0.0 <= temp.min() and temp.max() <= 1.0
    assert np.any(mask != 0)
    np.testing.assert_array_equal(temp, temp_again)
    np.testing.assert_array_equal(mask, mask_again)


def test_visualize_saves_boundary_plot_and_closes_it(fast_model, image_batch, tmp_path):
    figures_before = plt.get_fignums()

    _explain(fast_model, image_batch, result_dir=str(tmp_path), visualize=1)

    assert (tmp_path / "Image_Lime.png").stat().st_size > 0
    assert plt.get_fignums() == figures_before


def test_missing_lime_says_what_to_install(monkeypatch):
    path_before = list(sys.path)
    monkeypatch.setitem(sys.modules, "lime", None)
    monkeypatch.delitem(sys.modules, "kovix.explain.keras.algorithms.lime_keras")

    with pytest.raises(ImportError, match="pip install lime"):
        importlib.import_module("kovix.explain.keras.algorithms.lime_keras")
    assert sys.path == path_before
