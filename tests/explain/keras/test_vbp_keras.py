import numpy as np
import pytest

from kovix.explain.keras.algorithms.vbp_keras import VisualBackprop

pytestmark = pytest.mark.heavy


def numpy_deconv(feature_map):
    """Reference enlargement: each value spreads over the 3x3 block at (2i..2i+2, 2j..2j+2), clipped."""
    _, h, w, _ = feature_map.shape
    out = np.zeros((1, 2 * h + 1, 2 * w + 1, 1), feature_map.dtype)
    for i in range(h):
        for j in range(w):
            out[0, 2 * i : 2 * i + 3, 2 * j : 2 * j + 3, 0] += feature_map[0, i, j, 0]
    return out[:, : 2 * h, : 2 * w]


def numpy_visual_backprop(layer_outputs):
    mask = None
    for out in reversed(layer_outputs):
        fmap = out.mean(axis=3, keepdims=True)
        fmap = fmap - fmap.min()
        fmap = fmap / (fmap.max() + 1e-6)
        if mask is None:
            mask = fmap
        else:
            if mask.shape != fmap.shape:
                mask = numpy_deconv(mask)
            mask = mask * fmap
    return mask[0]


@pytest.fixture(scope="module")
def three_conv_model(tf):
    """Conv 16x16, conv 8x8 (stride 2), pooling-free dropout, conv 8x8: one equal-shape step, one doubling."""
    tf.keras.utils.set_random_seed(1)
    layers = tf.keras.layers
    inputs = layers.Input((16, 16, 3))
    x = layers.Conv2D(3, 3, padding="same", activation="relu")(inputs)
    x = layers.Conv2D(5, 3, strides=2, padding="same", activation="relu")(x)
    x = layers.Dropout(0.5)(x)
    x = layers.Conv2D(4, 3, padding="same", activation="relu")(x)
    outputs = layers.Dense(3)(layers.GlobalAveragePooling2D()(x))
    return tf.keras.Model(inputs, outputs)


@pytest.mark.parametrize("output_index", [0, 7])
def test_mask_matches_numpy_reference(tf, three_conv_model, output_index):
    image = np.random.default_rng(2).uniform(0, 1, (16, 16, 3)).astype(np.float32)
    convs = [layer for layer in three_conv_model.layers if "Conv2D" in type(layer).__name__]
    extractor = tf.keras.Model(three_conv_model.input, [layer.output for layer in convs])
    expected = numpy_visual_backprop([out.numpy() for out in extractor(image[None], training=False)])

    mask = VisualBackprop(three_conv_model, output_index).get_mask(image)

    assert mask.shape == (16, 16, 1)
    np.testing.assert_allclose(mask, expected, rtol=1e-5, atol=1e-6)


def test_deconv_spreads_one_hot_value_over_3x3_block():
    feature_map = np.zeros((1, 5, 6, 1), np.float32)
    feature_map[0, 2, 3, 0] = 1.0

    out = VisualBackprop._deconv(None, feature_map)

    assert out.shape == (1, 10, 12, 1)
    expected = np.zeros((10, 12), np.float32)
    expected[4:7, 6:9] = 1.0
    np.testing.assert_array_equal(out[0, :, :, 0], expected)


def _single_layer_model(tf, layer):
    inputs = tf.keras.layers.Input((8, 8, 3))
    x = layer(inputs)
    return tf.keras.Model(inputs, tf.keras.layers.Dense(2)(tf.keras.layers.GlobalAveragePooling2D()(x)))


@pytest.mark.parametrize("kind", ["Conv2D", "DepthwiseConv2D", "SeparableConv2D", "Conv2DTranspose"])
def test_any_class_named_conv2d_counts(tf, kind):
    tf.keras.utils.set_random_seed(3)
    layer_class = getattr(tf.keras.layers, kind)
    layer = layer_class(3, padding="same") if kind == "DepthwiseConv2D" else layer_class(3, 3, padding="same")
    model = _single_layer_model(tf, layer)
    image = np.random.default_rng(4).uniform(0, 1, (8, 8, 3)).astype(np.float32)

    mask = VisualBackprop(model).get_mask(image)

    fmap = tf.keras.Model(model.input, layer.output)(image[None]).numpy().mean(axis=3, keepdims=True)[0]
    fmap = fmap - fmap.min()
    np.testing.assert_allclose(mask, fmap / (fmap.max() + 1e-6), rtol=1e-5, atol=1e-6)
    assert mask.min() >= 0 and mask.max() < 1


def test_model_without_counting_layer_is_refused(tf):
    class lowerconv2d(tf.keras.layers.Conv2D):
        pass

    model = _single_layer_model(tf, lowerconv2d(3, 3, padding="same"))
    with pytest.raises(TypeError):
        VisualBackprop(model).get_mask(np.zeros((8, 8, 3), np.float32))


def test_constant_feature_map_gives_zero_mask(tf):
    layer = tf.keras.layers.Conv2D(2, 3, padding="same", kernel_initializer="zeros", bias_initializer="ones")
    mask = VisualBackprop(_single_layer_model(tf, layer)).get_mask(np.ones((8, 8, 3), np.float32))
    np.testing.assert_array_equal(mask, np.zeros((8, 8, 1)))


def test_wide_range_feature_map_stays_below_one(tf):
    wide = tf.keras.initializers.Constant(10.0)
    layer = tf.keras.layers.Conv2D(2, 3, padding="same", kernel_initializer=wide)
    image = np.random.default_rng(6).uniform(0, 1, (8, 8, 3)).astype(np.float32)

    mask = VisualBackprop(_single_layer_model(tf, layer)).get_mask(image)

    assert mask.min() == 0 and 0.999 < mask.max() < 1


def test_smoothed_mask_averages_noisy_masks(three_conv_model):
    image = np.random.default_rng(5).uniform(0, 1, (16, 16, 3)).astype(np.float32)
    vbp = VisualBackprop(three_conv_model)

    smoothed = vbp.get_smoothed_mask(image, nsamples=4)

    assert smoothed.shape == (16, 16, 1)
    assert np.all(np.isfinite(smoothed)) and smoothed.min() >= 0
    assert not np.allclose(smoothed, vbp.get_mask(image))
    assert np.allclose(
        vbp.get_smoothed_mask(image, stdev_spread=0.0, nsamples=3), vbp.get_mask(image), atol=1e-6
    )
