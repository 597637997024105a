import numpy as np
import pytest

from kovix.explain.keras import saliency_suite as suite
from kovix.explain.keras.algorithms.tf_explain.grad_cam import GradCAM
from kovix.explain.keras.algorithms.vbp_keras import VisualBackprop

pytestmark = pytest.mark.heavy

# Whole-image maps, called by keyword as the dashboard calls them.
SINGLE_MAP_CALLS = [
    (suite.keras_vanilla_backprop, {"loss": None}),
    (suite.keras_guided_backprop, {"loss": None}),
    (suite.keras_integrated_grad, {"loss": None}),
    (suite.keras_smoothgrad, {"loss": None}),
    (suite.keras_gradximage, {"use_guided_grads": False, "loss": None}),
    (suite.keras_occlusion_sensitivity, {"postprocess_fn": None}),
]
LOSS_FUNCTIONS = [
    suite.keras_vanilla_backprop,
    suite.keras_guided_backprop,
    suite.keras_integrated_grad,
    suite.keras_smoothgrad,
    suite.keras_gradximage,
]


@pytest.mark.parametrize(("function", "extra"), SINGLE_MAP_CALLS, ids=lambda v: getattr(v, "__name__", ""))
def test_single_map_functions_return_one_unit_range_map(function, extra, tiny_cnn, image_batch, tmp_path):
    result_dir = tmp_path / "test"

    saliency = function(model=tiny_cnn, img=image_batch, result_dir=str(result_dir), out_class=3, **extra)

    assert saliency.shape == (32, 32)
    assert np.all(np.isfinite(saliency))
    assert saliency.min() >= 0.0 and saliency.max() <= 1.0
    assert result_dir.is_dir() and not any(result_dir.iterdir())


@pytest.fixture(scope="module")
def top_left_model(tf):
    """A classifier that only sees the top-left 8x8 quarter of its 16x16 input."""
    tf.keras.utils.set_random_seed(2)
    layers = tf.keras.layers
    inputs = layers.Input((16, 16, 3))
    x = layers.Cropping2D(((0, 8), (0, 8)))(inputs)
    x = layers.Conv2D(4, 3, padding="same", activation="relu")(x)
    outputs = layers.Dense(5, activation="softmax")(layers.Flatten()(x))
    return tf.keras.Model(inputs, outputs)


@pytest.mark.parametrize("function", LOSS_FUNCTIONS, ids=lambda f: f.__name__)
def test_gradient_maps_are_zero_where_the_model_does_not_look(function, top_left_model, tmp_path):
    images = np.random.default_rng(3).uniform(0.2, 1, (1, 16, 16, 3)).astype(np.float32)

    saliency = function(top_left_model, images, str(tmp_path), 1)

    outside = saliency.copy()
    outside[:8, :8] = 0
    assert np.all(outside == 0)
    assert saliency[:8, :8].max() == 1.0


@pytest.mark.parametrize("function", LOSS_FUNCTIONS, ids=lambda f: f.__name__)
def test_custom_loss_drives_the_gradients(function, tf, tiny_cnn, image_batch, tmp_path):
    def flat_loss(target, predictions):
        return tf.reduce_sum(0.0 * predictions, axis=-1)

    saliency = function(tiny_cnn, image_batch, str(tmp_path), 3, loss=flat_loss)

    np.testing.assert_array_equal(saliency, 0.0)


def test_occlusion_measures_the_drop_of_the_class_probability(top_left_model, tmp_path):
    images = np.random.default_rng(4).uniform(0.2, 1, (1, 16, 16, 3)).astype(np.float32)
    probability = top_left_model(images).numpy()[0, 2]
    occluded = images.copy()
    occluded[0, :4, :4] = 0
    occluded_probability = top_left_model(occluded).numpy()[0, 2]

    saliency = suite.keras_occlusion_sensitivity(top_left_model, images, str(tmp_path), 2, patch_size=4)

    np.testing.assert_allclose(saliency[:4, :4], 1 - occluded_probability, rtol=1e-5)
    np.testing.assert_allclose(saliency[8:, :], 1 - probability, rtol=1e-5)
    np.testing.assert_allclose(saliency[:, 8:], 1 - probability, rtol=1e-5)


def test_postprocess_fn_picks_the_probabilities(top_left_model, image_batch, tmp_path):
    images = np.random.default_rng(5).uniform(0.2, 1, (1, 16, 16, 3)).astype(np.float32)

    saliency = suite.keras_occlusion_sensitivity(
        model=top_left_model,
        img=images,
        result_dir=str(tmp_path),
        out_class=0,
        patch_size=8,
        postprocess_fn=lambda outputs: np.ones_like(outputs) * 0.25,
    )

    np.testing.assert_allclose(saliency, 0.75)


@pytest.mark.parametrize("guided", [False, True])
def test_gradcam_gives_one_map_per_conv_layer_in_layer_order(guided, tiny_cnn, image_batch, tmp_path):
    function = suite.keras_guided_gradcam if guided else suite.keras_gradcam

    maps = function(model=tiny_cnn, img=image_batch, result_dir=str(tmp_path), out_class=3, loss=None)

    assert len(maps) == 2
    for saliency, layer_name in zip(maps, ["conv_a", "conv_b"], strict=True):
        assert saliency.shape == (32, 32)
        assert saliency.min() >= 0.0 and saliency.max() <= 1.0
        expected = GradCAM().explain(image_batch, tiny_cnn, 3, layer_name=layer_name, use_guided_grads=guided)
        np.testing.assert_allclose(saliency, expected[0], atol=1e-6)


def nested(tf, classifier, nesting: str):
    """`classifier` (same weights) behind a Rescaling(1 / 255) layer, either whole or with its convolutions as
    a base model called as a layer."""
    copy = tf.keras.models.clone_model(classifier)
    copy.set_weights(classifier.get_weights())
    layers = tf.keras.layers
    if nesting == "whole":
        return tf.keras.Sequential([tf.keras.Input(copy.input_shape[1:]), layers.Rescaling(1 / 255), copy])
    base = tf.keras.Model(copy.input, copy.get_layer("conv_b").output)
    inputs = tf.keras.Input(copy.input_shape[1:])
    x = base(layers.Rescaling(1 / 255)(inputs))
    return tf.keras.Model(inputs, copy.layers[-1](copy.layers[-2](x)))


@pytest.mark.parametrize("guided", [False, True])
@pytest.mark.parametrize("nesting", ["whole", "base-model-as-layer"])
def test_gradcam_maps_the_conv_layers_of_nested_models(tf, tiny_cnn, image_batch, tmp_path, nesting, guided):
    function = suite.keras_guided_gradcam if guided else suite.keras_gradcam
    model = nested(tf, tiny_cnn, nesting)

    maps = function(model=model, img=image_batch * 255, result_dir=str(tmp_path), out_class=3, loss=None)

    expected = function(model=tiny_cnn, img=image_batch, result_dir=str(tmp_path), out_class=3, loss=None)
    assert len(maps) == 2
    np.testing.assert_allclose(maps, expected, atol=1e-5)
    assert not any("call" in vars(layer) for layer in model.submodules)  # no layer left recording


GUIDED_CALLS = [
    (suite.keras_guided_backprop, {"loss": None}),
    (suite.keras_gradximage, {"use_guided_grads": True, "loss": None}),
]


@pytest.mark.parametrize(("function", "extra"), GUIDED_CALLS, ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("nesting", ["whole", "base-model-as-layer"])
def test_guided_maps_of_nested_models_equal_the_flat_models(
    tf, tiny_cnn, image_batch, tmp_path, nesting, function, extra
):
    model = nested(tf, tiny_cnn, nesting)
    plain_before = suite.keras_vanilla_backprop(model, image_batch * 255, str(tmp_path), 3)

    maps = function(model=model, img=image_batch * 255, result_dir=str(tmp_path), out_class=3, **extra)

    expected = function(model=tiny_cnn, img=image_batch, result_dir=str(tmp_path), out_class=3, **extra)
    plain = suite.keras_vanilla_backprop(tiny_cnn, image_batch, str(tmp_path), 3)
    assert np.abs(expected - plain).max() > 0.1  # guiding changes this model's map
    np.testing.assert_allclose(maps, expected, atol=1e-5)
    # the user's model keeps its own ReLUs
    np.testing.assert_array_equal(
        suite.keras_vanilla_backprop(model, image_batch * 255, str(tmp_path), 3), plain_before
    )


@pytest.mark.parametrize("nesting", ["whole", "base-model-as-layer"])
def test_visual_back_prop_of_nested_models_equals_the_flat_models(
    tf, tiny_cnn, image_batch, tmp_path, nesting
):
    model = nested(tf, tiny_cnn, nesting)

    mask = suite.keras_visual_back_prop(model=model, x=image_batch * 255, result_dir=str(tmp_path))

    expected = suite.keras_visual_back_prop(model=tiny_cnn, x=image_batch, result_dir=str(tmp_path))
    assert expected.shape == (32, 32, 1) and expected.max() > 0.1
    np.testing.assert_allclose(mask, expected, rtol=1e-5, atol=1e-6)
    assert not any("call" in vars(layer) for layer in model.submodules)  # no layer left recording


@pytest.mark.parametrize(
    ("smoothing", "called"), [(None, "get_mask"), (False, "get_mask"), (1, "get_smoothed_mask")]
)
def test_visual_back_prop_explains_first_image(smoothing, called, tiny_cnn, tmp_path, monkeypatch):
    calls = []
    for name in ("get_mask", "get_smoothed_mask"):
        original = getattr(VisualBackprop, name)

        def spy(self, image, _name=name, _original=original):
            calls.append((_name, image))
            return (
                _original(self, image, nsamples=2) if _name == "get_smoothed_mask" else _original(self, image)
            )

        monkeypatch.setattr(VisualBackprop, name, spy)
    batch = np.random.default_rng(6).uniform(0, 1, (2, 32, 32, 3)).astype(np.float32)

    mask = suite.keras_visual_back_prop(
        model=tiny_cnn, x=batch, result_dir=str(tmp_path), smoothing=smoothing
    )

    assert calls[0][0] == called
    np.testing.assert_array_equal(calls[0][1], batch[0])
    assert mask.shape == (32, 32, 1) and mask.min() >= 0.0


def test_lime_keras_takes_the_dashboards_8bit_batch(fast_model, image_batch, tmp_path):
    np.random.seed(0)
    result_dir = tmp_path / "test"

    result = suite.lime_keras(
        model=fast_model,
        img_path=(image_batch * 255).astype(np.uint8),
        result_dir=str(result_dir),
        visualize=True,
    )

    assert isinstance(result, tuple) and len(result) == 2
    assert result[0].shape == (32, 32, 3) and result[1].shape == (32, 32)
    assert (result_dir / "Image_Lime.png").is_file()


def test_gradcam_gb_returns_three_maps_and_saves_them(tiny_cnn, write_image, tmp_path):
    result_dir = tmp_path / "out"

    result = suite.keras_gradcam_gb(tiny_cnn, write_image("RGB", (40, 30)), "conv_b", str(result_dir))

    assert isinstance(result, tuple)
    gradcam, guided_backprop, guided_gradcam = result
    assert gradcam.shape == (32, 32) and guided_backprop.shape == guided_gradcam.shape == (32, 32, 3)
    np.testing.assert_allclose(guided_gradcam, guided_backprop * gradcam[..., None], rtol=1e-6)
    assert sorted(p.name for p in result_dir.iterdir()) == [
        "gradcam.png",
        "guided_backprop.png",
        "guided_gradcam.png",
    ]


def test_existing_result_dir_is_used_as_it_is(tiny_cnn, image_batch, tmp_path):
    as_file = tmp_path / "taken"
    as_file.write_text("x")

    suite.keras_vanilla_backprop(tiny_cnn, image_batch, str(as_file), 0)

    assert as_file.read_text() == "x"


def test_result_dir_two_levels_deep_fails_before_explaining(tiny_cnn, image_batch, tmp_path, monkeypatch):
    def must_not_run(*args, **kwargs):
        raise AssertionError("explainer ran")

    monkeypatch.setattr(suite.VanillaGradients, "explain", must_not_run)

    with pytest.raises(FileNotFoundError):
        suite.keras_vanilla_backprop(tiny_cnn, image_batch, str(tmp_path / "a" / "b"), 0)


@pytest.mark.parametrize(
    "function",
    [call for call, _ in SINGLE_MAP_CALLS] + [suite.keras_gradcam, suite.keras_guided_gradcam],
    ids=lambda f: f.__name__,
)
def test_class_index_past_the_last_class_is_refused(function, tiny_cnn, image_batch, tmp_path):
    with pytest.raises(IndexError, match=r"class_index 10 .* 10 classes"):
        function(tiny_cnn, image_batch, str(tmp_path), 10)


@pytest.mark.parametrize("capped", ["relu6-layer", "relu6-activation"])
def test_guided_backprop_guides_capped_relus(tf, image_batch, tmp_path, capped):
    # Small weights keep every activation below 6, so the capped model computes what the plain one does
    # and its guided map must be the plain-ReLU model's.
    def model(kind):
        layers = tf.keras.layers
        inputs = layers.Input((32, 32, 3))
        if kind == "relu6-activation":
            x = layers.Conv2D(4, 3, padding="same", activation=tf.nn.relu6)(inputs)
        else:
            x = layers.Conv2D(4, 3, padding="same")(inputs)
            x = layers.ReLU(6.0)(x) if kind == "relu6-layer" else layers.ReLU()(x)
        x = layers.Conv2D(8, 3, strides=2, padding="same")(x)
        x = layers.ReLU(6.0)(x) if kind != "relu" else layers.ReLU()(x)
        x = layers.GlobalAveragePooling2D()(x)
        return tf.keras.Model(inputs, layers.Dense(10, activation="softmax")(x))

    capped_model, plain_model = model(capped), model("relu")
    plain_model.set_weights(capped_model.get_weights())
    maps = suite.keras_guided_backprop(capped_model, image_batch, str(tmp_path), 3, loss=None)

    expected = suite.keras_guided_backprop(plain_model, image_batch, str(tmp_path), 3, loss=None)
    plain = suite.keras_vanilla_backprop(capped_model, image_batch, str(tmp_path), 3)
    assert np.abs(maps - plain).max() > 0.1
    np.testing.assert_allclose(maps, expected, atol=1e-5)
