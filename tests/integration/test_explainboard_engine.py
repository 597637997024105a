"""Explainability dashboard against the headless engine: whole Torch and Keras requests on tiny models."""

from __future__ import annotations

import base64
import io
import os
import sys
from pathlib import Path

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")  # tf_keras models; must precede TensorFlow's first import

import numpy as np
import pytest
from PIL import Image

from kovix.explainboard import Explainboard

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from test_explainboard import (  # noqa: E402
    KERAS_LINES,
    ROW_LABEL,
    ROW_PLAIN,
    TORCH_LINES,
    RecordingContext,
    labels,
    position,
    xyz,
)

pytestmark = [pytest.mark.engine, pytest.mark.heavy]

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


class TeeSocket:
    """Records every envelope, then hands it on to the engine (which keeps only the latest fields)."""

    def __init__(self, recorder, link) -> None:
        self.recorder = recorder
        self.link = link

    @property
    def sent(self) -> list:
        return self.recorder.sent

    def add_to_q(self, message, debug):
        self.recorder.add_to_q(message, debug)
        return self.link.add_to_q(message, debug)


@pytest.fixture
def tee(engine, recorder, tmp_path, monkeypatch) -> TeeSocket:
    monkeypatch.chdir(tmp_path)  # Keras runs write ./test/Image_Lime.png
    return TeeSocket(recorder, engine.socket)


@pytest.fixture
def make_board(tee):
    def make(model) -> Explainboard:
        board = Explainboard(model, RecordingContext(tee))
        tee.sent.clear()
        return board

    return make


@pytest.fixture(autouse=True)
def one_torch_thread():
    # Tiny models run far faster on one thread when other test runs share the machine.
    torch = pytest.importorskip("torch")
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def npy(field: str) -> np.ndarray:
    return np.load(io.BytesIO(base64.b64decode(field)))


def held(scene: dict, obj) -> dict:
    assert obj.proto.id in scene, f"engine holds no object with id {obj.proto.id}"
    return scene[obj.proto.id]


def scene_position(record: dict) -> tuple[float, float, float]:
    found = record.get("transformation", {}).get("position", {})
    return tuple(round(found.get(axis, 0.0), 6) for axis in "xyz")


def previews(envelope) -> list[tuple[str, str]]:
    return [(p.node_name, p.kind) for p in envelope.onnx.xai_previews]


def scene_rows(scene: dict, board) -> list[tuple[str, str, tuple]]:
    rows = []
    for kprob, kclass in board.topk_list:
        prob, name = held(scene, kprob)["text"], held(scene, kclass)["text"]
        color = name.get("color", {})
        rows.append(
            (
                prob.get("str_text", ""),
                name.get("str_text", name.get("num_text", "")),
                tuple(round(color.get(c, 0.0), 6) for c in "xyz"),
            )
        )
    return rows


def check_grid(scene: dict, board, captions: list[str]) -> None:
    """Blocks in creation order with the given captions, each on its grid place."""
    assert [held(scene, t)["text"]["str_text"] for t in board.images] == captions
    caption_y, image_y = 5.8, 2.7
    for i, (ktxt, kimage) in enumerate(board.images.items()):
        if i % 2 == 0:
            caption_y, image_y = caption_y - 3.5, image_y - 3.5
        left = i % 2 == 0
        assert scene_position(held(scene, ktxt)) == (-2.8 if left else 4.0, round(caption_y, 6), 0)
        assert scene_position(held(scene, kimage)) == (-3.0 if left else 4.0, round(image_y, 6), 0)
        assert held(scene, kimage)["panel_id"] == str(board.explain_panel.proto.id)


# -- Torch --------------------------------------------------------------------
@pytest.fixture
def picture() -> np.ndarray:
    """A seeded 32 x 32 RGB picture, channels x height x width, 8-bit."""
    pixels = np.random.default_rng(0).integers(0, 256, (3, 32, 32)).astype(np.uint8)
    pixels[:, 0, 0] = 255
    return pixels


def torch_input(form: str, picture: np.ndarray, tmp_path: Path):
    import torch

    hwc = picture.transpose(1, 2, 0)
    if form == "path":
        Image.fromarray(hwc).save(tmp_path / "in.png")
        return str(tmp_path / "in.png")
    if form == "pil":
        return Image.fromarray(hwc)
    # Fractions are dropped and values above 255 clipped, not wrapped.
    values = picture.astype(np.float32) + 0.5
    values[:, 0, 0] = 300
    return values if form == "array" else torch.tensor(values, requires_grad=True)


@pytest.mark.parametrize("form", ["path", "pil", "array", "tensor"])
def test_torch_request_shows_input_model_maps_and_topk(
    engine, tee, make_board, tiny_torch_classifier, picture, tmp_path, capsys, form
):
    import torch

    model = tiny_torch_classifier(num_classes=10)
    board = make_board(model)

    board.explain_torch(torch_input(form, picture, tmp_path), label_class=4, algorithms=["gcam", "vbp"])

    sent = labels(tee.sent)
    assert sent[:8] == [
        "text Executing Torch model...",
        "Image",
        "text Label: Class 4",
        "Onnx",
        "text Computing XAI algorithms...",
        "Onnx",
        "text Vanilla Backprop",
        "Image",
    ]
    assert [s.split(" ")[0] for s in sent[8:18]] == ["text"] * 10
    assert sent[18:] == ["text XAI done!"]
    assert capsys.readouterr().out.splitlines() == [TORCH_LINES["vbp"], TORCH_LINES["gcam"], "done"]

    shown = tee.sent[1]
    assert (shown.id, xyz(shown.transformation["scale"])) == (board.org_input_image.proto.id, (60 / 32,) * 3)
    np.testing.assert_allclose(np.load(io.BytesIO(shown.image.np_bytes)), picture.transpose(1, 2, 0) / 255)
    assert board.layer_list == ["/0/Conv", "/2/Conv"]
    exported = tee.sent[3]
    assert position(exported) == (0, 4, 0) and exported.onnx.onnx_bytes
    assert previews(tee.sent[5]) == [("/0/Conv", "gradcam"), ("/2/Conv", "gradcam")]

    scene = engine.dump()
    assert held(scene, board.ktxt_org_label)["text"]["str_text"] == "Label: Class 4"
    assert held(scene, board.ktxt_notification)["text"]["str_text"] == "XAI done!"
    assert held(scene, board.org_input_image)["image"]["shape"] == [32, 32, 3]
    check_grid(scene, board, ["Vanilla Backprop"])
    with torch.no_grad():
        scores = model(torch.from_numpy(picture.astype(np.float32)[None] / 255)).numpy()
    probabilities = board.softmax(scores)[0]
    best = int(np.argmax(probabilities))
    assert scene_rows(scene, board)[0][:2] == (str(np.round(probabilities[best], 3)), f"Class {best}")


def test_full_torch_request_on_three_classes(engine, tee, make_board, tiny_torch_classifier, picture, capsys):
    import torch

    model = tiny_torch_classifier(num_classes=3, seed=1)
    board = make_board(model)
    names = ["zero", "one", "two"]

    board.explain_torch(Image.fromarray(picture.transpose(1, 2, 0)), label_class=1, class_dict=names)

    default_keys = ["lime", "vbp", "gxi", "gbp", "gcam", "ggcam", "ig"]
    assert capsys.readouterr().out.splitlines() == [*(TORCH_LINES[k] for k in default_keys), "done"]
    scene = engine.dump()
    assert held(scene, board.ktxt_org_label)["text"]["str_text"] == "Label: one"
    check_grid(
        scene,
        board,
        ["LIME", "Vanilla Backprop", "Grad X Image", "Guided Backprop", "Integrated Gradients"],
    )
    # Both kinds of per-layer maps were sent; the engine keeps only the latest.
    model_sends = [e for e in tee.sent if e.id == board.kmodel.proto.id]
    assert [previews(e) for e in model_sends[1:]] == [
        [("/0/Conv", "gradcam"), ("/2/Conv", "gradcam")],
        [("/0/Conv", "guided_gradcam"), ("/2/Conv", "guided_gradcam")],
    ]
    kept = held(scene, board.kmodel)["onnx"]["xai_previews"]
    assert [(p["node_name"], p["kind"]) for p in kept] == previews(model_sends[-1])

    with torch.no_grad():
        scores = model(torch.from_numpy(picture.astype(np.float32)[None] / 255)).numpy()[0]
    order = np.argsort(scores)[::-1]
    rows = scene_rows(scene, board)
    assert [name for _, name, _ in rows] == [names[i] for i in order] + ["", ""]
    assert [color for _, _, color in rows] == [ROW_LABEL if i == 1 else ROW_PLAIN for i in order] + [
        ROW_PLAIN
    ] * 2
    assert [prob for prob, _, _ in rows[3:]] == ["", ""]


def test_torch_request_refuses_other_inputs_after_its_first_message(tee, make_board, tiny_torch_classifier):
    board = make_board(tiny_torch_classifier(num_classes=3))

    with pytest.raises(TypeError, match="img_data must be"):
        board.explain_torch([[0, 1], [2, 3]])
    assert labels(tee.sent) == ["text Executing Torch model..."]


def test_generated_images_take_the_input_size(engine, make_board):
    import torch

    torch.manual_seed(0)
    fixed_size = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1),
        torch.nn.ReLU(),
        torch.nn.Flatten(),
        torch.nn.Linear(4 * 16 * 24, 3),
    ).eval()
    board = make_board(fixed_size)
    picture = np.random.default_rng(1).integers(0, 256, (3, 16, 24))

    board.explain_torch(picture, algorithms=["img_gen", "inv_rep"], mean=[0.5] * 3, std=[0.25] * 3)

    scene = engine.dump()
    check_grid(scene, board, ["Image Generation", "Inverted Representation"])
    for kimage in board.images.values():
        assert held(scene, kimage)["image"]["shape"] == [16, 24, 3]


def test_example_explains_a_digit(engine, tee, capsys):
    sys.path.insert(0, str(EXAMPLES))
    try:
        import explain_digits
    finally:
        sys.path.remove(str(EXAMPLES))

    explain_digits.run(RecordingContext(tee), train_seconds=0.5)

    assert capsys.readouterr().out.splitlines()[-1] == "done"
    scene = engine.dump()
    texts = [record["text"].get("str_text") for record in scene.values() if "text" in record]
    assert f"Label: {explain_digits.CLASS_NAMES[8]}" in texts and "XAI done!" in texts


# -- Keras --------------------------------------------------------------------
def keras_input(form: str, hwc: np.ndarray, tmp_path: Path):
    import tensorflow as tf

    if form == "path":
        Image.fromarray(hwc).save(tmp_path / "in.png")
        return str(tmp_path / "in.png")
    values = hwc.astype(np.float32) / 255
    if form == "batch":
        return np.stack([values, values[::-1]])
    return values if form == "array" else tf.constant(values)


def spy_target(board, monkeypatch) -> list:
    seen = []
    compute = board._compute_xai_keras

    def spy(prep_img, algorithms, target_class, **kwargs):
        seen.append((prep_img, target_class))
        return compute(prep_img, algorithms, target_class, **kwargs)

    monkeypatch.setattr(board, "_compute_xai_keras", spy)
    return seen


@pytest.mark.parametrize(
    "form, model_size, shown_scale",
    [("path", 224, 60 / 224), ("array", 32, 60 / 32), ("tensor", 32, 60 / 32), ("batch", 32, 60 / 32)],
)
def test_keras_request_exports_lists_conv_layers_and_explains(
    engine,
    tee,
    make_board,
    tiny_keras_classifier,
    picture,
    tmp_path,
    capsys,
    monkeypatch,
    form,
    model_size,
    shown_scale,
):
    import onnx

    model = tiny_keras_classifier(num_classes=10)
    board = make_board(model)
    seen = spy_target(board, monkeypatch)
    hwc = picture.transpose(1, 2, 0)

    board.explain_keras(keras_input(form, hwc, tmp_path), label_class=2, algorithms=["gcam", "vbp"])

    assert labels(tee.sent)[:8] == [
        "text Executing Keras model...",
        "Image",
        "text Label: Class 2",
        "Onnx",
        "text Computing XAI algorithms...",
        "Onnx",
        "text Vanilla Backprop",
        "Image",
    ]
    assert labels(tee.sent)[-1] == "text XAI done!"
    assert capsys.readouterr().out.splitlines() == [KERAS_LINES["vbp"], KERAS_LINES["gcam"]]

    shown = tee.sent[1]
    assert xyz(shown.transformation["scale"]) == pytest.approx((shown_scale,) * 3)
    np.testing.assert_allclose(np.load(io.BytesIO(shown.image.np_bytes)), hwc / 255, atol=1 / 255 + 1e-9)

    exported = tee.sent[3]
    graph = onnx.load_from_string(exported.onnx.onnx_bytes).graph
    dims = [d.dim_value for d in graph.input[0].type.tensor_type.shape.dim]
    assert dims[1:] == [model_size, model_size, 3]
    assert np.load(io.BytesIO(exported.onnx.np_bytes)).shape[1:] == (model_size, model_size, 3)
    assert [name.split("/", 1)[1] for name in board.layer_list] == ["conv_a/Conv2D", "conv_b/Conv2D"]
    assert previews(tee.sent[5]) == [(name, "gradcam") for name in board.layer_list]

    ((prep_img, target),) = seen
    assert target == np.argmax(model.predict(prep_img, verbose=0)[0])

    scene = engine.dump()
    assert held(scene, board.ktxt_notification)["text"]["str_text"] == "XAI done!"
    check_grid(scene, board, ["Vanilla Backprop"])
    assert np.ptp(npy(held(scene, board.vbp)["image"]["np_bytes"])) == pytest.approx(1.0)


def test_keras_default_target_is_the_first_images_top_class(
    engine, make_board, tiny_keras_classifier, monkeypatch
):
    model = tiny_keras_classifier(num_classes=3)
    candidates = np.random.default_rng(2).random((8, 16, 16, 3)).astype(np.float32)
    confidence = model.predict(candidates * 255, verbose=0).max(axis=1)
    # The least confident image first: the batch's largest score lies in the second row.
    batch = candidates[[np.argmin(confidence), np.argmax(confidence)]]
    scores = model.predict(batch * 255, verbose=0)
    assert np.argmax(scores) >= 3
    board = make_board(model)
    seen = spy_target(board, monkeypatch)

    board.explain_keras(batch, algorithms=[])

    assert seen[0][1] == np.argmax(scores[0])
    assert held(engine.dump(), board.ktxt_org_label)["text"]["str_text"] == "Label: Class None"


def test_full_keras_request_on_three_classes(engine, tee, make_board, tiny_keras_classifier, picture, capsys):
    model = tiny_keras_classifier(num_classes=3, seed=1)
    board = make_board(model)
    names = {0: "zero", 1: "one", 2: "two"}
    values = picture.transpose(1, 2, 0).astype(np.float32) / 255

    board.explain_keras(values, label_class=0, class_dict=names)

    assert os.environ["TF_KERAS"] == "1"
    assert Path("test/Image_Lime.png").is_file()
    assert capsys.readouterr().out.splitlines() == [line for k, line in KERAS_LINES.items() if k != "visbp"]
    scene = engine.dump()
    assert held(scene, board.ktxt_org_label)["text"]["str_text"] == "Label: zero"
    check_grid(
        scene,
        board,
        [
            "Vanilla Backprop",
            "Integrated Gradients",
            "SmoothGrad",
            "Grad x Image",
            "Occlusion Sensitivity",
            "LIME",
            "Guided Backprop",
        ],
    )
    model_sends = [e for e in tee.sent if e.id == board.kmodel.proto.id]
    assert [[kind for _, kind in previews(e)] for e in model_sends[1:]] == [
        ["gradcam"] * 2,
        ["guided_gradcam"] * 2,
    ]
    kept = held(scene, board.kmodel)["onnx"]["xai_previews"]
    assert [p["kind"] for p in kept] == ["guided_gradcam"] * 2

    probabilities = model.predict(values[None] * 255, verbose=0)[0]
    order = np.argsort(probabilities)[::-1]
    rows = scene_rows(scene, board)
    assert [name for _, name, _ in rows] == [names[i] for i in order] + ["", ""]
    assert [color for _, _, color in rows[:3]] == [ROW_LABEL if i == 0 else ROW_PLAIN for i in order]


def test_keras_3_model_is_refused_before_any_send(tee, make_board):
    import keras

    model = keras.Sequential([keras.Input((4, 4, 3)), keras.layers.Flatten(), keras.layers.Dense(2)])
    board = make_board(model)

    with pytest.raises(TypeError, match="model must be a tf_keras"):
        board.explain_keras(np.zeros((4, 4, 3)))
    assert tee.sent == []
