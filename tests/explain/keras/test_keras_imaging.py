import matplotlib.pyplot as plt
import numpy as np
import pytest
from PIL import Image

from kovix.explain.keras import keras_imaging


@pytest.fixture
def axes():
    figure, ax = plt.subplots()
    yield ax
    plt.close(figure)


def test_default_title_names_file_dot_png_and_closes_figure(tmp_path):
    figures_before = plt.get_fignums()

    keras_imaging.show_image(np.random.default_rng(0).uniform(size=(8, 8)), str(tmp_path))

    assert [p.name for p in tmp_path.iterdir()] == [".png"]
    assert plt.get_fignums() == figures_before


@pytest.mark.parametrize(
    ("shape", "grayscale", "grey"),
    [
        ((8, 8), False, True),
        ((8, 8, 3), True, True),
        ((8, 8, 3), 1, True),
        ((8, 8, 3), 1.0, True),
        ((8, 8, 3), 2, False),
        ((8, 8, 3), "yes", False),
        ((8, 8, 3), False, False),
    ],
)
def test_branch_follows_axes_and_equality_with_true(shape, grayscale, grey, axes, tmp_path):
    image = np.random.default_rng(1).uniform(-50, 50, shape)

    keras_imaging.show_image(image, str(tmp_path), grayscale, axes, "map")

    drawn = axes.images[0]
    assert (tmp_path / "map.png").is_file()
    if grey:
        expected = np.abs(image).sum(axis=2) if image.ndim == 3 else image
        assert drawn.get_cmap().name == "gray"
        np.testing.assert_allclose(drawn.get_array(), expected)
        assert drawn.get_clim() == (pytest.approx(expected.min()), pytest.approx(np.percentile(expected, 99)))
    else:
        assert drawn.get_array().dtype == np.uint8


def test_colour_branch_clamps_instead_of_wrapping(axes, tmp_path):
    image = np.full((2, 2, 3), -300.0)
    image[0] = 300.0

    keras_imaging.show_image(image, str(tmp_path), False, axes)

    drawn = np.asarray(axes.images[0].get_array())
    assert np.all(drawn[0] == 255) and np.all(drawn[1] == 0)


@pytest.mark.parametrize(
    ("mode", "size", "shape"), [("L", None, (30, 40, 3)), ("RGBA", (20, 10), (10, 20, 3))]
)
def test_load_image_gives_8bit_rgb(mode, size, shape, write_image):
    pixels = keras_imaging.load_image(write_image(mode, (40, 30)), size=size)

    assert pixels.shape == shape and pixels.dtype == np.uint8


def test_load_image_keeps_rgb_pixels(write_image):
    path = write_image("RGB", (12, 9))
    np.testing.assert_array_equal(keras_imaging.load_image(path), np.asarray(Image.open(path)))


@pytest.mark.heavy
def test_centred_image_round_trips_through_colour_drawing(write_image, axes, tmp_path):
    from kovix.explain.keras import saliency_suite

    path = write_image("RGB", (12, 9))

    saliency_suite.show_image(saliency_suite.load_image(path), str(tmp_path), ax=axes)

    np.testing.assert_array_equal(np.asarray(axes.images[0].get_array()), np.asarray(Image.open(path)))


@pytest.mark.heavy
@pytest.mark.parametrize(("mode", "shape"), [("RGBA", (9, 12, 4)), ("L", (9, 12))])
def test_centred_load_keeps_file_mode(mode, shape, write_image):
    from kovix.explain.keras import saliency_suite

    path = write_image(mode, (12, 9))
    centred = saliency_suite.load_image(path)

    assert centred.shape == shape
    np.testing.assert_array_equal(centred + 127.5, np.asarray(Image.open(path)))
