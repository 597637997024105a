"""Explainability dashboard: frame, banner, blocks and grid, top-k read-out, the explanation runs (on a
recording connection), and whole Torch and Keras requests on tiny models against the headless engine.
"""

from __future__ import annotations

import base64
import copy
import io
import os
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from recording import RecordingContext

from kovix.explainboard import Explainboard
from kovix.proto import kobj_pb2

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")  # tf_keras models; must precede TensorFlow's first import

ROW_PLAIN = (0.0, 0.8, 0.2)
ROW_LABEL = (0.8, 0.1, 0.3)

# Printed lines of the explanation runs, in run order ("img_gen" prints none).
TORCH_LINES = {
    "lime": "building LIME...",
    "vbp": "building vanilla backprop..",
    "gxi": "building grad x..",
    "gbp": "building guided backprop..",
    "gcam": "building gradcam..",
    "ggcam": "building guided gradcam..",
    "inv_rep": "building inverted representation..",
    "ig": "building integrated gradients..",
}
KERAS_LINES = {
    "vbp": "Building vanilla backprop..",
    "visbp": "Building smoothed visual backprop..",
    "ig": "Building integrated gradients..",
    "sg": "Building smoothed gradients..",
    "gxi": "Building grad x image..",
    "os": "Building occlusion sensitivity..",
    "lime": "Building LIME..",
    "gb": "Building guided backprop..",
    "gcam": "Building gradcam..",
    "ggcam": "Building guided gradcam..",
}


def label(envelope: kobj_pb2.Kobj) -> str:
    """Short name of one send: what it is and the text or panel name it carries."""
    if envelope.opcode == kobj_pb2.REMOVE:
        return f"remove {envelope.type}"
    kind = envelope.WhichOneof("data")
    if kind == "panel" and envelope.panel.name:
        return f"panel {envelope.panel.name}"
    if kind == "text" and envelope.text.WhichOneof("text_types") == "str_text":
        return f"text {envelope.text.str_text}"
    if envelope.type == "Load":
        return f"load {envelope.filepath[0]}"
    return envelope.type


def labels(sent) -> list[str]:
    return [label(envelope) for envelope in sent]


def xyz(vec) -> tuple[float, float, float]:
    return tuple(round(v, 6) for v in (vec.x, vec.y, vec.z))


def position(envelope: kobj_pb2.Kobj) -> tuple[float, float, float]:
    return xyz(envelope.transformation["position"])


def pixels(kimage) -> np.ndarray:
    # The pixels the image's next send carries.
    envelope = kobj_pb2.Kobj.FromString(kimage._yield_data().SerializeToString())
    return np.load(io.BytesIO(envelope.image.np_bytes))


@pytest.fixture
def ctx(recorder) -> RecordingContext:
    return RecordingContext(recorder)


@pytest.fixture
def board(ctx, recorder) -> Explainboard:
    made = Explainboard(None, ctx)
    recorder.sent.clear()
    return made


CONSTRUCTION = [
    "panel xai_panel",
    "panel org_img_panel",
    "text Input Image",
    "text Label: ",
    "panel topk_panel",
    *["Text"] * 10,
    "text Top Predictions",
    "panel explain_panel",
    "text Model Explainability",
    "panel radio_panel",
    "text Node Explainability (In-graph Visualization)",
    "load forms/components/xai_radio_buttons.kvx",
    "panel notification_panel",
    "text Loading...",
    "text Initializing Explainboard...",
]


def test_construction_sends_the_frame_in_order_each_child_into_its_panel(ctx, recorder):
    board = Explainboard("classifier", ctx)

    assert labels(recorder.sent) == CONSTRUCTION
    by_label = {label(e): e for e in recorder.sent}
    column = board.xai_panel.proto.id
    for name in ("org_img_panel", "topk_panel", "explain_panel", "radio_panel"):
        assert by_label[f"panel {name}"].panel_id.value == column
    assert not by_label["panel xai_panel"].HasField("panel_id")
    assert not by_label["panel notification_panel"].HasField("panel_id")
    assert by_label["text Input Image"].panel_id.value == board.org_img_panel.proto.id
    assert by_label["text Label: "].panel_id.value == board.org_img_panel.proto.id
    assert by_label["text Top Predictions"].panel_id.value == board.topk_panel.proto.id
    assert by_label["text Model Explainability"].panel_id.value == board.explain_panel.proto.id
    node_title = by_label["text Node Explainability (In-graph Visualization)"]
    assert node_title.panel_id.value == board.radio_panel.proto.id
    assert (node_title.text.font_size.value, node_title.text.chars_per_line.value) == (1, 50)
    assert position(node_title) == (-20, 0, 0)
    assert (
        by_label["load forms/components/xai_radio_buttons.kvx"].panel_id.value == board.radio_panel.proto.id
    )

    explain = by_label["panel explain_panel"].panel
    assert (explain.navigation.value, xyz(explain.camera.position)) == ("2d", (2.5, -2.3, 127))
    assert not explain.camera.HasField("aim")
    assert explain.bg_alpha.value == 0
    topk = by_label["panel topk_panel"].panel
    assert (xyz(topk.camera.position), xyz(topk.camera.aim)) == ((0.5, -1.1, 12), (0.5, -1.1, 0))

    # The input image joins its panel but is first sent by a request.
    sent_ids = {e.id for e in recorder.sent}
    assert board.org_input_image.proto.id not in sent_ids
    assert board.org_input_image.proto.panel_id.value == board.org_img_panel.proto.id
    assert position(board.org_input_image.proto) == (-2.7, -3.9, 0)
    assert (board.model, board.scale_factor, board.images, board.layer_list) == ("classifier", 60, {}, [])
    assert board.kmodel.proto.id not in sent_ids


def test_topk_rows_are_made_empty_and_stepped_down(ctx, recorder):
    board = Explainboard(None, ctx)
    rows = recorder.sent[5:15]

    assert len(board.topk_list) == 5
    for r, (kprob, kclass) in enumerate(board.topk_list):
        prob_sent, class_sent = rows[2 * r], rows[2 * r + 1]
        assert (prob_sent.id, class_sent.id) == (kprob.proto.id, kclass.proto.id)
        y = round(2 - 1.2 * r, 6)
        assert (position(prob_sent), position(class_sent)) == ((-3, y, 0), (-1, y, 0))
        for sent in (prob_sent, class_sent):
            assert sent.text.WhichOneof("text_types") is None
            assert xyz(sent.text.color) == (0, 1, 0)
            assert sent.panel_id.value == board.topk_panel.proto.id


@pytest.mark.parametrize("given", [False, True])
def test_context_is_launched_only_when_none_is_given(ctx, monkeypatch, given):
    launched = []

    class FreshContext:
        def launch(self):
            launched.append(self)
            return ctx

    monkeypatch.setattr("kovix.explainboard.kvx.Context", FreshContext)
    board = Explainboard(None, ctx if given else None)

    assert board.kcontext is ctx
    assert len(launched) == (0 if given else 1)


def test_set_model_and_set_algorithms_only_store(board, recorder):
    board.set_model("other")
    board.set_algorithms(["vbp"])

    assert (board.model, board.algorithms) == ("other", ["vbp"])
    assert recorder.sent == []


# -- status banner ------------------------------------------------------------
NEW_BANNER = ["panel notification_panel", "text Loading...", "text msg"]


@pytest.mark.parametrize(
    "lose, expected",
    [
        pytest.param(None, ["text msg"], id="shown"),
        pytest.param("both", NEW_BANNER, id="no-banner"),
        pytest.param("notification_panel", ["remove Text", *NEW_BANNER], id="half-without-panel"),
        pytest.param("ktxt_notification", ["remove Panel", *NEW_BANNER], id="half-without-text"),
    ],
)
def test_message_rebuilds_the_banner_only_when_a_part_is_missing(board, recorder, lose, expected):
    old_panel, old_text = board.notification_panel, board.ktxt_notification
    if lose == "both":
        board._delete_notification_panel()
    elif lose is not None:
        delattr(board, lose)
    recorder.sent.clear()

    board._set_notification_message("msg")

    assert labels(recorder.sent) == expected
    rebuilt = lose is not None
    assert (board.notification_panel is not old_panel) == rebuilt
    assert (board.ktxt_notification is not old_text) == rebuilt
    if rebuilt:
        text = [e for e in recorder.sent if e.id == board.ktxt_notification.proto.id][0]
        assert text.panel_id.value == board.notification_panel.proto.id
    if lose in ("notification_panel", "ktxt_notification"):
        removed = old_text if lose == "notification_panel" else old_panel
        assert recorder.sent[0].id == removed.proto.id


def test_delete_removes_text_then_panel_once(board, recorder):
    text_id, panel_id = board.ktxt_notification.proto.id, board.notification_panel.proto.id

    board._delete_notification_panel()
    board._delete_notification_panel()

    assert [(e.id, e.opcode) for e in recorder.sent] == [
        (text_id, kobj_pb2.REMOVE),
        (panel_id, kobj_pb2.REMOVE),
    ]
    assert not hasattr(board, "ktxt_notification") and not hasattr(board, "notification_panel")


class Words(str):
    pass


@pytest.mark.parametrize("message, kind", [(5, "int"), (Words("hi"), "Words"), (b"hi", "bytes")])
def test_message_of_another_type_is_refused_before_anything_is_sent(board, recorder, message, kind):
    board._delete_notification_panel()
    recorder.sent.clear()

    with pytest.raises(TypeError) as raised:
        board._set_notification_message(message)

    assert str(raised.value) == f"Argument 'message' has incorrect type (expected str, got {kind})"
    assert recorder.sent == []


def test_none_message_keeps_the_text_but_still_sends_it(board, recorder, capsys):
    board._set_notification_message(None)

    assert capsys.readouterr().out == "Could not handle text with type NoneType\n"
    assert [(e.id, e.text.WhichOneof("text_types")) for e in recorder.sent] == [
        (board.ktxt_notification.proto.id, None)
    ]


@pytest.mark.parametrize(
    "operation, form",
    [
        ("_start_notification_border_animation", "forms/components/panel/animate_border.kvx"),
        ("_stop_notification_border_animation", "forms/components/panel/stop_animate_border.kvx"),
    ],
)
def test_border_animation_makes_the_banner_then_loads_the_form_into_it(board, recorder, operation, form):
    board._delete_notification_panel()
    recorder.sent.clear()

    getattr(board, operation)()

    assert labels(recorder.sent) == ["panel notification_panel", "text Loading...", f"load {form}"]
    assert recorder.last.panel_id.value == board.notification_panel.proto.id


# -- explanation blocks and grid ----------------------------------------------
def block_map(value: float) -> np.ndarray:
    return np.full((4, 4), value)


def test_layout_places_blocks_on_two_columns_caption_before_image(board, recorder):
    for key in ("a", "b", "c"):
        board._build_block(key, block_map(1), f"caption {key}", 0.5)
    assert recorder.sent == []  # building sends nothing

    board._layout_xai()

    assert [(label(e), position(e)) for e in recorder.sent] == [
        ("text caption a", (-2.8, 2.3, 0)),
        ("Image", (-3.0, -0.8, 0)),
        ("text caption b", (4.0, 2.3, 0)),
        ("Image", (4.0, -0.8, 0)),
        ("text caption c", (-2.8, -1.2, 0)),
        ("Image", (-3.0, -4.3, 0)),
    ]
    assert [e.id for e in recorder.sent[1::2]] == [board.a.proto.id, board.b.proto.id, board.c.proto.id]
    assert all(e.panel_id.value == board.explain_panel.proto.id for e in recorder.sent)
    first = recorder.sent[1]
    assert xyz(first.transformation["scale"]) == (0.5, 0.5, 0.5)
    caption = recorder.sent[0].text
    assert (caption.font.value, caption.font_size.value, caption.chars_per_line.value) == (
        "roboto-mono",
        0.25,
        50,
    )
    assert caption.billboard.value == "true"


def test_refreshed_blocks_keep_scale_and_grid_place(board, recorder):
    board._build_block("b", block_map(1), "B", 0.5)
    board._build_block("c", block_map(2), "C", 0.5)
    board._layout_xai()
    recorder.sent.clear()

    board._build_block("a", block_map(3), "A", 0.2)
    board._build_block("b", block_map(4), "B again", 0.9)
    board._build_block("b", block_map(5), "B last", 0.9)
    board._layout_xai()

    assert list(board.images) == [board.b_txt, board.c_txt, board.a_txt]
    assert [(label(e), position(e)) for e in recorder.sent] == [
        ("text B last", (-2.8, 2.3, 0)),
        ("Image", (-3.0, -0.8, 0)),
        ("Text", (4.0, 2.3, 0)),
        ("Image", (4.0, -0.8, 0)),
        ("text A", (-2.8, -1.2, 0)),
        ("Image", (-3.0, -4.3, 0)),
    ]
    refreshed, kept, new = recorder.sent[1], recorder.sent[3], recorder.sent[5]
    assert "scale" not in refreshed.transformation and refreshed.HasField("image")
    assert np.load(io.BytesIO(refreshed.image.np_bytes)).max() == 5
    assert "scale" not in kept.transformation and not kept.HasField("image")
    assert xyz(new.transformation["scale"]) == (0.2, 0.2, 0.2)


def test_layout_without_blocks_sends_nothing(board, recorder):
    board._layout_xai()
    assert recorder.sent == []


# -- top-k read-out -----------------------------------------------------------
def sent_rows(board, recorder) -> list[tuple[object, object, tuple]]:
    """(probability text, class text, colour) of each row from the last 2 * k sends."""
    sent = recorder.sent
    assert len(sent) == 2 * len(board.topk_list)
    rows = []
    for r, (kprob, kclass) in enumerate(board.topk_list):
        prob, name = sent[2 * r], sent[2 * r + 1]
        assert (prob.id, name.id) == (kprob.proto.id, kclass.proto.id)
        assert xyz(prob.text.color) == xyz(name.text.color)
        texts = [getattr(e.text, e.text.WhichOneof("text_types")) for e in (prob, name)]
        rows.append((*texts, xyz(prob.text.color)))
    return rows


@pytest.mark.parametrize(
    "outputs, class_dict, label_class, expected",
    [
        pytest.param(
            [[2.0, 1.0, 0.1]],
            None,
            None,
            [("0.659", "Class 0"), ("0.242", "Class 1"), ("0.099", "Class 2"), ("", ""), ("", "")],
            id="raw-scores-fewer-classes-than-rows",
        ),
        pytest.param(
            [[0.02, 0.5, 0.2, 0.12, 0.1, 0.06]],
            {1: "one", 3: "three"},
            3,
            [
                ("0.5", "one"),
                ("0.2", "Class 2"),
                ("0.12", "three", ROW_LABEL),
                ("0.1", "Class 4"),
                ("0.06", "Class 5"),
            ],
            id="probabilities-partial-names-label",
        ),
        pytest.param(
            [[0.7, 0.2, 0.1, 0.0, 0.0, 0.0]],
            {"0": "zero", "1": "one"},
            0,
            [
                ("0.7", "Class 0", ROW_LABEL),
                ("0.2", "Class 1"),
                ("0.1", "Class 2"),
                ("0.0", "Class 5"),
                ("0.0", "Class 4"),
            ],
            id="string-keys-fall-back-label-zero",
        ),
        pytest.param(
            [[1000.0, 0.0, -1000.0, 1.0, 2.0]],
            ["a", "b", "c", "d", "e"],
            9,
            [("1.0", "a"), ("0.0", "e"), ("0.0", "d"), ("0.0", "c"), ("0.0", "b")],
            id="large-logits-label-outside",
        ),
        pytest.param(
            [[0.99996, 0.00004, 0.0], [5.0, 1.0, 1.0]],
            [10, 20, 30],
            None,
            [("1.0", 10.0), ("0.0", 20.0), ("0.0", 30.0), ("", ""), ("", "")],
            id="row-zero-decides-numeric-names",
        ),
        pytest.param(
            [[5.0, 1.0, 1.0], [0.7, 0.2, 0.1]],
            None,
            None,
            [("0.965", "Class 0"), ("0.018", "Class 2"), ("0.018", "Class 1"), ("", ""), ("", "")],
            id="row-zero-raw-is-softmaxed",
        ),
        pytest.param(
            [[2.0, -1.5, 0.5]],
            None,
            None,
            [("0.798", "Class 0"), ("0.178", "Class 2"), ("0.024", "Class 1"), ("", ""), ("", "")],
            id="logits-summing-to-one-are-softmaxed",
        ),
    ],
)
def test_topk_writes_ranked_rows(board, recorder, outputs, class_dict, label_class, expected):
    board._topk(np.array(outputs, dtype=np.float32), class_dict, label_class)

    want = [(row[0], row[1], row[2] if len(row) > 2 else ROW_PLAIN) for row in expected]
    assert sent_rows(board, recorder) == want


def test_second_topk_moves_the_highlight(board, recorder):
    outputs = np.array([[0.6, 0.3, 0.1, 0.0, 0.0]])
    board._topk(outputs, None, 0)
    recorder.sent.clear()

    board._topk(outputs, None, 1)

    assert [row[2] for row in sent_rows(board, recorder)] == [ROW_PLAIN, ROW_LABEL, *[ROW_PLAIN] * 3]


def test_topk_needs_a_row_of_scores(board, recorder):
    with pytest.raises(np.exceptions.AxisError):
        board._topk(np.array([0.5, 0.5]), None, None)
    assert recorder.sent == []


@pytest.mark.parametrize(
    "x, expected",
    [
        ([[1000.0, 0.0], [1.0, 1.0]], [[1.0, 0.0], [0.5, 0.5]]),
        ([[2.0, 1.0, 0.1]], [[0.659001, 0.242433, 0.098566]]),
    ],
)
def test_softmax_is_row_wise_and_finite(board, x, expected):
    np.testing.assert_allclose(board.softmax(np.array(x)), expected, rtol=1e-5)


@pytest.mark.parametrize(
    "x, expected",
    [([2, 4, 6], [0, 0.5, 1]), ([-1, 0, 3], [0, 0.25, 1]), ([[3, 3], [3, 3]], [[0, 0], [0, 0]])],
)
def test_normalize_maps_to_unit_range_and_flat_maps_to_zeros(board, x, expected):
    x = np.array(x)
    result = board.normalize(x)
    np.testing.assert_array_equal(result, expected)
    assert result is not x


# -- layer list ---------------------------------------------------------------
def onnx_bytes(nodes: list[tuple[str, str]]) -> bytes:
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node(op, ["x"], ["x"], name=name) for op, name in nodes],
        "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
    )
    return helper.make_model(graph).SerializeToString()


NODES = [("Conv", "/0/Conv"), ("Relu", ""), ("Conv", "/0/Conv"), ("Conv", "other")]


@pytest.mark.parametrize("source", ["bytes", "file"])
def test_layer_list_is_read_from_the_export_in_graph_order(board, tmp_path, source):
    data = onnx_bytes(NODES)
    if source == "file":
        path = tmp_path / "model.onnx"
        path.write_bytes(data)
        board.kmodel.proto.onnx.onnx_filepath = str(path)
    else:
        board.kmodel.proto.onnx.onnx_bytes = data
    previous = board.layer_list

    board._populate_xai_layer_list()
    assert board.layer_list == ["/0/Conv", "", "/0/Conv", "other"]
    assert previous == []

    board._populate_xai_layer_list(predicate=lambda node: False)
    assert board.layer_list == []


def test_layer_list_without_an_export_is_empty(board):
    board.layer_list = ["stale"]
    board._populate_xai_layer_list()
    assert board.layer_list == []


# -- explanation runs (with stand-in explanation packages) --------------------
class Calls(list):
    """Records (function name, positional args, keyword args) of stand-in explanation functions."""

    def function(self, name: str, result):
        def call(*args, **kwargs):
            self.append((name, args, kwargs))
            return result() if callable(result) else result

        return call


class FakeBatch:
    """A prepared-input stand-in: only its shape is read by the dashboard."""

    shape = (1, 3, 24, 30)


TORCH_BLOCK = np.zeros((3, 3, 3))
PER_LAYER = {"/0/Conv": np.zeros((3, 3))}


@pytest.fixture
def torch_package(monkeypatch) -> Calls:
    calls = Calls()
    package = types.ModuleType("kovix.explain.torch")
    for name in ("image_generation", "image_lime", "vanilla_backprop", "guided_backprop"):
        setattr(package, name, calls.function(name, TORCH_BLOCK))
    for name in ("inverted_representation", "integrated_gradients"):
        setattr(package, name, calls.function(name, TORCH_BLOCK))
    for name in ("gradcam", "guided_gradcam"):
        setattr(package, name, calls.function(name, PER_LAYER))
    package.preprocess_image = calls.function("preprocess_image", None)
    monkeypatch.setitem(sys.modules, "kovix.explain.torch", package)
    return calls


@pytest.mark.parametrize(
    "mean, std, inv_mean, inv_std",
    [([0.5, 0.25], [0.5, 0.25], [-0.5, -0.25], [2.0, 4.0]), (None, None, None, None)],
)
def test_torch_runs_go_in_fixed_order_with_their_options(
    board, recorder, torch_package, capsys, mean, std, inv_mean, inv_std
):
    model, prep = object(), FakeBatch()
    board.model = model
    keys = ["ig", "inv_rep", "ggcam", "gcam", "gbp", "gxi", "vbp", "lime", "img_gen", "vbp", "gb", "os"]

    board._compute_xai_torch(prep, keys, 2, "two", "picture", mean, std, viz_class=7)

    assert torch_package == [
        ("image_generation", (model, 7, True), {"image_size": (30, 24)}),
        ("image_lime", (model, "picture", 2), {"min_weight": 0.0, "mean": mean, "std": std}),
        ("vanilla_backprop", (model, prep, 2, "two"), {"grad_times_image": False}),
        ("vanilla_backprop", (model, prep, 2, "two"), {"grad_times_image": True}),
        ("guided_backprop", (model, prep, 2, "two"), {"map_type": "default", "smooth_grad": False}),
        ("gradcam", (model, 2, "two", prep, "picture"), {"layer_list": None, "map_type": "heatmap"}),
        ("guided_gradcam", (model, 2, "two", prep), {"layer_list": None, "map_type": "grayscale"}),
        (
            "inverted_representation",
            (model, prep, inv_mean, inv_std),
            {"image_size": (30, 24), "layer_list": None},
        ),
        ("integrated_gradients", (model, 2, "two", prep), {"steps": 100}),
    ]
    assert capsys.readouterr().out.splitlines() == list(TORCH_LINES.values())
    captions = [text.text.str_text for text in (t.proto for t in board.images)]
    assert captions == [
        "Image Generation",
        "LIME",
        "Vanilla Backprop",
        "Grad X Image",
        "Guided Backprop",
        "Inverted Representation",
        "Integrated Gradients",
    ]
    scale = 60 / 24 * 0.4
    assert all(xyz(i.proto.transformation["scale"]) == (scale,) * 3 for i in board.images.values())
    # Only the per-layer maps go out now, each with one send of the model.
    assert [(e.id, [(p.node_name, p.kind) for p in e.onnx.xai_previews]) for e in recorder.sent] == [
        (board.kmodel.proto.id, [("/0/Conv", "gradcam")]),
        (board.kmodel.proto.id, [("/0/Conv", "guided_gradcam")]),
    ]


@pytest.mark.parametrize("layer_list, selection", [([], None), (["/0/Conv"], ["/0/Conv"])])
def test_torch_per_layer_maps_get_the_layer_list_or_none(board, torch_package, layer_list, selection):
    board.layer_list = layer_list
    board._compute_xai_torch(FakeBatch(), ["gcam", "ggcam"], 0)
    assert [call[2]["layer_list"] for call in torch_package] == [selection, selection]


def test_torch_runs_without_keys_do_nothing(board, recorder, torch_package, capsys):
    board._compute_xai_torch(FakeBatch(), [], 0)
    assert (torch_package, recorder.sent, board.images, capsys.readouterr().out) == ([], [], {}, "")


class KerasModel:
    """Stand-in classifier that records what its calls get."""

    def __init__(self) -> None:
        self.seen: list[tuple[np.ndarray, dict]] = []

    def __call__(self, x, **kwargs):
        self.seen.append((np.array(x), kwargs))
        return np.zeros((len(x), 3))


KERAS_FUNCTIONS = [
    "keras_vanilla_backprop",
    "keras_guided_backprop",
    "keras_integrated_grad",
    "keras_visual_back_prop",
    "keras_smoothgrad",
    "keras_gradximage",
    "keras_occlusion_sensitivity",
]


@pytest.fixture
def keras_package(monkeypatch) -> Calls:
    calls = Calls()
    package = types.ModuleType("kovix.explain.keras")
    for name in KERAS_FUNCTIONS:
        setattr(package, name, calls.function(name, lambda: np.array([[2.0, 4.0], [6.0, 6.0]])))

    def lime_keras(**kwargs):
        calls.append(("lime_keras", (), kwargs))
        kwargs["model"].predict(np.full((2, 4, 4, 3), 0.5))
        return np.full((4, 4, 3), 0.25), np.zeros((4, 4))

    package.lime_keras = lime_keras
    maps = [np.full((3, 3), i) for i in range(3)]
    package.keras_gradcam = calls.function("keras_gradcam", maps)
    package.keras_guided_gradcam = calls.function("keras_guided_gradcam", maps[::-1])
    monkeypatch.setitem(sys.modules, "kovix.explain.keras", package)
    package.load_image = calls.function("load_image", None)
    tensorflow = types.ModuleType("tensorflow")
    tensorflow.function = lambda fn, **options: fn  # runs the model eagerly
    tensorflow.TensorSpec, tensorflow.float32 = (lambda *args, **kwargs: None), "float32"
    monkeypatch.setitem(sys.modules, "tensorflow", tensorflow)
    monkeypatch.delenv("TF_KERAS", raising=False)
    return calls


def same(a, b) -> bool:
    return a is b if isinstance(a, np.ndarray) or isinstance(b, np.ndarray) else a == b


def test_keras_runs_go_in_fixed_order_keywords_only(board, recorder, keras_package, capsys):
    import os

    model = KerasModel()
    board.model = model
    board.layer_list = ["a", "b", "c"]
    prep = np.full((1, 20, 30, 3), 127.5)
    loss, post = object(), object()
    keys = [
        "ggcam",
        "gcam",
        "gb",
        "lime",
        "os",
        "gxi",
        "sg",
        "ig",
        "visbp",
        "vbp",
        "gbp",
        "img_gen",
        "inv_rep",
    ]

    board._compute_xai_keras(prep, keys, 1, layer_list=None, loss_fn=loss, postprocess_fn=post)

    assert os.environ["TF_KERAS"] == "1"
    common = {"model": model, "img": prep, "result_dir": "test", "out_class": 1}
    expected = [
        ("keras_vanilla_backprop", {**common, "loss": loss}),
        ("keras_visual_back_prop", {"model": model, "x": prep, "result_dir": "test", "smoothing": False}),
        ("keras_integrated_grad", {**common, "loss": loss}),
        ("keras_smoothgrad", {**common, "loss": loss}),
        ("keras_gradximage", {**common, "use_guided_grads": False, "loss": loss}),
        ("keras_occlusion_sensitivity", {**common, "postprocess_fn": post}),
        ("lime_keras", None),
        ("keras_guided_backprop", {**common, "loss": loss}),
        ("keras_gradcam", {**common, "loss": loss}),
        ("keras_guided_gradcam", {**common, "loss": loss}),
    ]
    assert [name for name, _, _ in keras_package] == [name for name, _ in expected]
    for (name, args, kwargs), (_, want) in zip(keras_package, expected, strict=True):
        assert args == (), name
        if want is not None:
            assert kwargs.keys() == want.keys() and all(same(kwargs[k], want[k]) for k in want), name
    lime = keras_package[6][2]
    assert (lime["result_dir"], lime["visualize"]) == ("test", True)
    assert lime["img_path"].dtype == np.uint8 and lime["img_path"].shape == prep.shape
    assert lime["img_path"].max() == 127
    # LIME hands its classifier 0..1 pixels; the model gets them back on the prepared input's scale.
    assert len(model.seen) == 1
    np.testing.assert_array_equal(model.seen[0][0], np.full((2, 4, 4, 3), 127.5))
    assert model.seen[0][0].dtype == np.float32 and model.seen[0][1] == {"training": False}

    assert capsys.readouterr().out.splitlines() == list(KERAS_LINES.values())
    keys_made = ["vbp", "visbp", "ig", "sg", "gxi", "os", "lime", "gb"]
    assert list(board.images.values()) == [getattr(board, key) for key in keys_made]
    for key in keys_made:
        want = np.full((4, 4, 3), 0.25) if key == "lime" else [[0.0, 0.5], [1.0, 1.0]]
        np.testing.assert_array_equal(pixels(getattr(board, key)), want)
    scale = 60 / 30 * 0.45
    assert all(xyz(i.proto.transformation["scale"]) == (scale,) * 3 for i in board.images.values())
    assert [[(p.node_name, p.kind) for p in e.onnx.xai_previews] for e in recorder.sent] == [
        [("a", "gradcam"), ("b", "gradcam"), ("c", "gradcam")],
        [("a", "guided_gradcam"), ("b", "guided_gradcam"), ("c", "guided_gradcam")],
    ]


@pytest.mark.parametrize(
    "argument, field, expected",
    [
        pytest.param(None, ["a", "b"], {"a": 0, "b": 1}, id="two-names-three-maps"),
        pytest.param(None, ["a", "b", "c", "d"], {"a": 0, "b": 1, "c": 2}, id="four-names-three-maps"),
        pytest.param(None, ["a", "a", "b"], {"a": 1, "b": 2}, id="repeated-name-keeps-later-map"),
        pytest.param(["x"], ["a", "b"], {"x": 0}, id="argument-wins"),
        pytest.param([], ["a", "b"], {}, id="empty-argument-still-sends"),
    ],
)
def test_keras_per_layer_maps_pair_names_with_maps(board, recorder, keras_package, argument, field, expected):
    board.layer_list = field

    board._compute_xai_keras(np.zeros((1, 8, 8, 3)), ["gcam"], 0, layer_list=argument)

    (sent,) = recorder.sent
    assert sent.id == board.kmodel.proto.id
    got = {p.node_name: int(np.load(io.BytesIO(p.np_bytes)).max()) for p in sent.onnx.xai_previews}
    assert got == expected


TORCH_NAMES = "Torch: vbp, gxi, ig, lime, gbp, gcam, ggcam, img_gen, inv_rep"
KERAS_NAMES = "Keras: vbp, ig, lime, sg, gxi, os, gb, gcam, ggcam, visbp"
ASK = {
    "explain_torch": lambda board, algorithms: board.explain_torch(
        np.zeros((3, 4, 4)), algorithms=algorithms
    ),
    "explain_keras": lambda board, algorithms: board.explain_keras(
        np.zeros((4, 4, 3)), algorithms=algorithms
    ),
    "set_algorithms": lambda board, algorithms: board.set_algorithms(algorithms),
}


@pytest.mark.parametrize(
    "asked, algorithms, error, message",
    [
        pytest.param(
            "explain_torch",
            ["vbp", "gradcam", "sg"],
            ValueError,
            f"algorithms holds names no Torch explanation has: 'gradcam', 'sg'; valid names ({TORCH_NAMES})",
            id="torch",
        ),
        pytest.param(
            "explain_keras",
            ["gbp", "vbp", "gbp"],
            ValueError,
            f"algorithms holds names no Keras explanation has: 'gbp'; valid names ({KERAS_NAMES})",
            id="keras-guided-backprop-is-gb",
        ),
        pytest.param(
            "set_algorithms",
            ["gb", "gbp", "gradcam"],
            ValueError,
            "algorithms holds names no Torch or Keras explanation has: 'gradcam'; "
            f"valid names ({TORCH_NAMES}; {KERAS_NAMES})",
            id="either-framework",
        ),
        pytest.param(
            "explain_keras",
            "lime",
            TypeError,
            "algorithms must be a list of explanation names, got str 'lime'",
            id="one-string",
        ),
    ],
)
def test_unknown_explanation_names_are_refused_before_anything_is_sent(
    board, recorder, torch_package, keras_package, asked, algorithms, error, message
):
    board.set_model(KerasModel())

    with pytest.raises(error) as raised:
        ASK[asked](board, algorithms)

    assert str(raised.value) == message
    assert (recorder.sent, torch_package, keras_package) == ([], [], [])
    assert not hasattr(board, "algorithms")


def test_import_loads_no_framework():
    code = (
        "import sys, kovix.explainboard; "
        "frameworks = {'torch', 'tensorflow', 'onnx', 'keras', 'tf_keras'}; "
        "print(sorted({m.split('.')[0] for m in sys.modules} & frameworks))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True
    )
    assert done.stdout.strip() == "[]"


# -- whole requests against the headless engine ----------------------------------
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def on_engine(test):
    """Mark a test that starts the engine and needs Torch or TensorFlow."""
    return pytest.mark.engine(pytest.mark.heavy(test))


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
def one_thread():
    # Tiny models run far faster on one thread when other test runs share the machine.
    torch = pytest.importorskip("torch")
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture
def tee(engine, recorder, tmp_path, monkeypatch, one_thread):
    monkeypatch.chdir(tmp_path)  # Keras runs write ./test/Image_Lime.png
    return TeeSocket(recorder, engine.socket)


@pytest.fixture
def make_board(tee):
    def make(model) -> Explainboard:
        board = Explainboard(model, RecordingContext(tee))
        tee.sent.clear()
        return board

    return make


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


@on_engine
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


@on_engine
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


@on_engine
def test_torch_request_refuses_other_inputs_after_its_first_message(tee, make_board, tiny_torch_classifier):
    board = make_board(tiny_torch_classifier(num_classes=3))

    with pytest.raises(TypeError, match="img_data must be"):
        board.explain_torch([[0, 1], [2, 3]])
    assert labels(tee.sent) == ["text Executing Torch model..."]


@on_engine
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


@on_engine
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


@on_engine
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


@on_engine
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


@on_engine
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


@on_engine
def test_keras_example_explains_a_digit_on_the_models_own_scale(engine, tee):
    sys.path.insert(0, str(EXAMPLES))
    try:
        import explain_digits_keras
        from _digits import load_digits_images
    finally:
        sys.path.remove(str(EXAMPLES))

    board = explain_digits_keras.run(RecordingContext(tee), epochs=1)

    digit = load_digits_images(size=32, channels=3)[0][-1]  # 0..255, as the model was trained
    probabilities = board.model.predict(digit[None], verbose=0)[0]
    best = int(np.argmax(probabilities))
    scene = engine.dump()
    assert scene_rows(scene, board)[0][:2] == (
        str(np.round(probabilities[best], 3)),
        explain_digits_keras.CLASS_NAMES[best],
    )
    assert np.ptp(npy(held(scene, board.vbp)["image"]["np_bytes"])) == pytest.approx(1.0)  # not blank


@on_engine
def test_keras_3_model_is_refused_before_any_send(tee, make_board):
    import keras

    model = keras.Sequential([keras.Input((4, 4, 3)), keras.layers.Flatten(), keras.layers.Dense(2)])
    board = make_board(model)

    with pytest.raises(TypeError, match="model must be a tf_keras"):
        board.explain_keras(np.zeros((4, 4, 3)))
    assert tee.sent == []


# -- what a request refuses, and how it runs the model (recording connection) ----
def dropout_classifier():
    """A seeded 10-class Torch CNN whose dropout changes its scores in training mode."""
    import torch
    from torch import nn

    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1),
        nn.ReLU(),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Dropout(0.5),
        nn.Linear(8, 10),
    )


def modes(model) -> list[bool]:
    return [module.training for module in model.modules()]


def last_rows(board, recorder) -> list[tuple[str, str]]:
    """(probability, class name) of each top-k row as last sent."""
    last = {e.id: e.text for e in recorder.sent if e.type == "Text"}
    return [
        (last[kprob.proto.id].str_text, last[kclass.proto.id].str_text) for kprob, kclass in board.topk_list
    ]


@pytest.mark.heavy
def test_torch_request_reads_out_in_eval_mode_and_puts_every_mode_back(board, recorder, picture, one_thread):
    import torch

    model = dropout_classifier().train()
    model[1].eval()  # a module's own mode is kept too, not only the model's
    before = modes(model)
    with torch.no_grad():
        scores = copy.deepcopy(model).eval()(torch.from_numpy(picture.astype(np.float32)[None] / 255))
    probabilities = board.softmax(scores.numpy())[0]
    order = np.argsort(probabilities)[::-1][:5]
    expected = [(str(np.round(probabilities[c], 3)), f"Class {c}") for c in order]
    board.set_model(model)

    for _ in range(2):  # LIME switches the model to evaluation mode on its own
        board.explain_torch(picture, algorithms=["vbp", "lime"])
        assert last_rows(board, recorder) == expected
        assert modes(model) == before


SHAPE = (
    "img_data must be an RGB picture of shape 3 x height x width (channels first, no batch axis), got shape"
)
OFF_SCALE = (
    "a 0..1 or normalised scale: the Torch request takes the picture before Normalize, with pixel values on "
    "the scale 0 to 255 (a ToTensor() output times 255), and the normalisation as its mean and std arguments"
)
CLASS_DICT = "class_dict must be a sequence of 10 names or a mapping {index: name} with keys from 0 to 9"
SENT_BEFORE_THE_RUN = ["text Executing Torch model...", "Image", "text Label: Class None", "Onnx"]
MEAN, STD = [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]
ON_0_255 = (
    "the Torch request divides the picture by 255 before it applies mean and std, as Normalize after "
    "ToTensor does, so "
)


def torch_picture(given: str, picture: np.ndarray):
    """The seeded picture in the forms people hold it."""
    import torch
    import torch.nn.functional as F

    unit = torch.from_numpy(picture.astype(np.float32) / 255)
    return {
        "picture": picture,
        "unit": picture.astype(np.float32) / 255,
        "unit-tensor": unit,
        "normalised": (unit - torch.tensor(MEAN)[:, None, None]) / torch.tensor(STD)[:, None, None],
        "resized": F.interpolate(unit[None], size=(40, 40), mode="bicubic", align_corners=False)[0],
        "channels-last": picture.transpose(1, 2, 0),
        "batch": picture[None],
        "grey": picture[:1],
        "nan": np.where(np.arange(picture.size).reshape(picture.shape) == 5, np.nan, np.float32(picture)),
    }[given]


@pytest.mark.heavy
@pytest.mark.parametrize(
    "given, arguments, error, message, sent",
    [
        pytest.param(
            "unit", {}, ValueError, "img_data holds values from 0 to 1, ", 1, id="float-array-0-to-1"
        ),
        pytest.param(
            "unit-tensor", {}, ValueError, "img_data holds values from 0 to 1, ", 1, id="tensor-0-to-1"
        ),
        pytest.param(
            "normalised", {}, ValueError, "img_data holds values from -2.12 to 2.64, ", 1, id="normalised"
        ),
        pytest.param("resized", {}, ValueError, "img_data holds values from -0.", 1, id="resized-bicubic"),
        pytest.param(
            "nan",
            {},
            ValueError,
            "img_data holds NaN (not a number) in 1 of its 3072 values: the Torch request takes pixel values "
            "on the scale 0 to 255",
            1,
            id="nan",
        ),
        pytest.param(
            "picture",
            {"mean": MEAN, "std": 0},
            ValueError,
            "std holds 0 (0): the Torch request divides each channel by its std, and a std of 0 makes the "
            "model's input infinite or NaN",
            0,
            id="std-of-0",
        ),
        pytest.param(
            "picture",
            {"mean": MEAN, "std": (0.229, 0.0, 0.225)},
            ValueError,
            "std holds 0 (0.229, 0, 0.225): the Torch request divides each channel by its std",
            0,
            id="one-channel-std-of-0",
        ),
        pytest.param(
            "picture",
            {"mean": (0.5, float("nan"), 0.5)},
            ValueError,
            "mean holds NaN (0.5, nan, 0.5): mean must hold numbers",
            0,
            id="mean-of-nan",
        ),
        pytest.param(
            "picture",
            {"mean": "0.5"},
            TypeError,
            "mean must be a number or one number per channel, got str '0.5'",
            0,
            id="mean-as-text",
        ),
        pytest.param("channels-last", {}, ValueError, f"{SHAPE} (32, 32, 3)", 1, id="channels-last"),
        pytest.param("batch", {}, ValueError, f"{SHAPE} (1, 3, 32, 32)", 1, id="batch-axis"),
        pytest.param("grey", {}, ValueError, f"{SHAPE} (1, 32, 32)", 1, id="one-channel"),
        pytest.param(
            "picture",
            {"target_class": 10},
            IndexError,
            "target_class 10 is out of range: the model scores 10 classes (0 to 9)",
            4,
            id="target-past-the-classes",
        ),
        pytest.param(
            "picture",
            {"class_dict": list("abcdef")},
            ValueError,
            f"{CLASS_DICT}; got 6 names",
            4,
            id="short-names",
        ),
        pytest.param(
            "picture",
            {"class_dict": {name: index for index, name in enumerate("abcdefghij")}},
            ValueError,
            f"{CLASS_DICT}; got a mapping without any of these keys (its keys: 'a', 'b', 'c', 'd', 'e', ...)",
            4,
            id="keyed-by-name",
        ),
        pytest.param(
            "picture",
            {"class_dict": {0: "zero", 1: "one"}, "target_class": 7},
            ValueError,
            f'{CLASS_DICT} that names the target class 7 (classes it leaves out read "Class N"); '
            "got a mapping without the key 7",
            4,
            id="names-without-the-target",
        ),
        pytest.param(
            "picture",
            {"class_dict": {i: [f"n0{i}", f"name{i}"] for i in range(10)}},
            TypeError,
            "class_dict must give each class its name as text (or a number), got list ['n00', 'name0'] for "
            "class 0",
            4,
            id="names-that-are-lists",
        ),
    ],
)
def test_torch_request_refuses_what_it_would_misread(
    board, recorder, picture, capsys, given, arguments, error, message, sent
):
    model = dropout_classifier().train()
    board.set_model(model)

    with pytest.raises(error) as raised:
        board.explain_torch(torch_picture(given, picture), algorithms=["vbp"], **arguments)

    assert str(raised.value).startswith(message)
    if message.startswith("img_data holds values"):
        assert str(raised.value).endswith(OFF_SCALE)
    assert labels(recorder.sent) == SENT_BEFORE_THE_RUN[:sent]
    assert capsys.readouterr().out == ""  # no explanation ran
    assert modes(model) == modes(dropout_classifier().train())


@pytest.mark.heavy
@pytest.mark.parametrize(
    "values, shown",
    [
        pytest.param(np.zeros((3, 8, 8), np.float32), np.zeros((8, 8, 3)), id="black"),
        pytest.param(
            np.array([-3.0, 0.5, 100.7, 256.0], np.float32).reshape(1, 2, 2).repeat(3, axis=0),
            np.array([0, 0, 100, 255]).reshape(2, 2, 1).repeat(3, axis=2) / 255,
            id="0-255-clipped",
        ),
    ],
)
def test_torch_request_takes_float_pictures_on_the_0_255_scale(board, recorder, values, shown):
    board.set_model(dropout_classifier())

    board.explain_torch(values, algorithms=[])

    assert labels(recorder.sent)[-1] == "text XAI done!"
    np.testing.assert_allclose(pixels_sent(recorder, board.org_input_image), shown)


def torch_rows(board, model, picture: np.ndarray, mean, std) -> list[tuple[str, str]]:
    """The read-out of `model` on the 0..255 `picture` less `mean`, divided by `std` (both on 0..255)."""
    import torch

    m, s = (np.asarray(v, np.float32).reshape(-1, 1, 1) for v in (mean, std))
    with torch.no_grad():
        scores = model(torch.from_numpy((picture.astype(np.float32)[None] - m) / s)).numpy()
    return topk_of(board.softmax(scores)[0])


@pytest.mark.heavy
@pytest.mark.parametrize(
    "mean, std",
    [
        pytest.param(0.5, 0.25, id="numbers"),
        pytest.param((0.5,), (0.25,), id="tuples-of-one"),
        pytest.param([0.5], np.array([0.25]), id="list-and-array-of-one"),
    ],
)
def test_torch_request_takes_one_mean_and_std_for_every_channel(board, recorder, picture, mean, std):
    """As Normalize(0.5, 0.25) and Normalize((0.5,), (0.25,)) take them."""
    model = dropout_classifier().eval()
    board.set_model(model)

    board.explain_torch(picture, algorithms=[], mean=mean, std=std)

    assert last_rows(board, recorder) == torch_rows(board, model, picture, 0.5 * 255, 0.25 * 255)


def divided(values):
    return [value / 255 for value in np.atleast_1d(values)]


# What each piece of advice says to do with (mean, std).
FOLLOW = {
    "divide both by 255": lambda mean, std: (divided(mean), divided(std)),
    "divide mean by 255 and pass std=1 / 255": lambda mean, std: (divided(mean), 1 / 255),
    "std must be on the scale 0 to 1 (divide it by 255)": lambda mean, std: (mean, divided(std)),
}
ON_0_255_MEAN = (103.94, 116.78, 123.68)


@pytest.mark.heavy
@pytest.mark.parametrize(
    "mean, std, meant, advice",
    [
        pytest.param(
            (123.7, 116.3, 103.5),
            (58.4, 57.1, 57.4),
            ((123.7, 116.3, 103.5), (58.4, 57.1, 57.4)),
            "divide both by 255",
            id="mean-and-std-on-0-255",
        ),
        pytest.param(ON_0_255_MEAN, (1, 1, 1), (ON_0_255_MEAN, 1), "divide both by 255", id="std-of-1"),
        pytest.param(ON_0_255_MEAN, 1, (ON_0_255_MEAN, 1), "divide both by 255", id="std-of-one-number-1"),
        pytest.param(
            ON_0_255_MEAN, None, (ON_0_255_MEAN, 1), "divide mean by 255 and pass std=1 / 255", id="no-std"
        ),
        pytest.param(
            MEAN,
            58.4,
            ([m * 255 for m in MEAN], 58.4),
            "std must be on the scale 0 to 1 (divide it by 255)",
            id="std-alone-on-0-255",
        ),
    ],
)
def test_torch_normalisation_on_0_255_is_refused_with_advice_that_gives_the_models_read_out(
    board, recorder, picture, mean, std, meant, advice
):
    """`meant`: the normalisation on the 0..255 scale that the model was trained with."""
    model = dropout_classifier().eval()
    board.set_model(model)

    with pytest.raises(ValueError) as raised:
        board.explain_torch(picture, algorithms=[], mean=mean, std=std)
    assert str(raised.value).endswith(advice)
    assert recorder.sent == []

    followed_mean, followed_std = FOLLOW[advice](mean, std)
    board.explain_torch(picture, algorithms=[], mean=followed_mean, std=followed_std)

    assert last_rows(board, recorder) == torch_rows(board, model, picture, *meant)


def pixels_sent(recorder, kimage) -> np.ndarray:
    (envelope,) = [e for e in recorder.sent if e.id == kimage.proto.id]
    return np.load(io.BytesIO(envelope.image.np_bytes))


@pytest.mark.heavy
def test_torch_request_names_what_a_partial_mapping_names_and_numbers_the_rest(board, recorder, picture):
    import torch

    model = dropout_classifier().eval()
    board.set_model(model)
    with torch.no_grad():
        scores = model(torch.from_numpy(picture.astype(np.float32)[None] / 255)).numpy()[0]
    order = np.argsort(scores)[::-1][:5]
    best, third = int(order[0]), int(order[2])

    board.explain_torch(picture, label_class=third, class_dict={best: "best", third: "third"}, algorithms=[])

    names = [name for _, name in last_rows(board, recorder)]
    assert names == ["best", f"Class {order[1]}", "third", f"Class {order[3]}", f"Class {order[4]}"]
    assert "text Label: third" in labels(recorder.sent)


@pytest.mark.heavy
def test_torch_lime_scores_the_input_normalised_as_the_request_says(board, picture, monkeypatch, one_thread):
    import torch
    from lime import lime_image

    from kovix.explain.torch import preprocess_image

    model = dropout_classifier().eval()
    board.set_model(model)
    scorers = []
    explain = lime_image.LimeImageExplainer.explain_instance

    def few_samples(self, image, classifier_fn, **kwargs):
        scorers.append(classifier_fn)
        return explain(self, image, classifier_fn, **{**kwargs, "num_samples": 20})

    monkeypatch.setattr(lime_image.LimeImageExplainer, "explain_instance", few_samples)

    board.explain_torch(picture, algorithms=["lime"], mean=MEAN, std=STD)

    hwc = picture.transpose(1, 2, 0)
    with torch.no_grad():
        expected = torch.softmax(model(preprocess_image(Image.fromarray(hwc), MEAN, STD)), dim=1).numpy()
    (scorer,) = scorers
    np.testing.assert_allclose(scorer([hwc]), expected, rtol=1e-5, atol=1e-7)


def one_output_model(framework: str):
    """A seeded binary classifier with a single (sigmoid) output."""
    if framework == "torch":
        import torch
        from torch import nn

        torch.manual_seed(0)
        return nn.Sequential(
            nn.Conv2d(3, 4, 3), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, 1)
        ).eval()
    import tensorflow as tf

    tf.keras.utils.set_random_seed(0)
    inputs = tf.keras.layers.Input((None, None, 3))
    x = tf.keras.layers.GlobalAveragePooling2D()(tf.keras.layers.Conv2D(4, 3)(inputs))
    return tf.keras.Model(inputs, tf.keras.layers.Dense(1, activation="sigmoid")(x))


@pytest.mark.heavy
@pytest.mark.parametrize("framework, sent", [("torch", SENT_BEFORE_THE_RUN), ("keras", [])])
def test_one_output_models_are_refused_before_any_explanation(
    board, recorder, picture, capsys, tmp_path, monkeypatch, framework, sent
):
    monkeypatch.chdir(tmp_path)  # a Keras run that went ahead would write ./test
    board.set_model(one_output_model(framework))
    explain = board.explain_torch if framework == "torch" else board.explain_keras
    img_data = picture if framework == "torch" else picture.transpose(1, 2, 0) / 255

    with pytest.raises(ValueError) as raised:
        explain(img_data, algorithms=["vbp"])

    assert str(raised.value) == (
        "model gives a single score per image (one sigmoid or logit output), but the read-out and the "
        "explanations need one score per class: use a model with two outputs, one per class (for example a "
        "last layer of two units)"
    )
    assert labels(recorder.sent) == sent
    assert capsys.readouterr().out == ""


KERAS_CLASS_DICT = "class_dict must be a sequence of 3 names or a mapping {index: name} with keys from 0 to 2"
KERAS_SCALE = "the Keras request takes pixel values from 0 to 1 as floats (divide by 255)"
KERAS_BAND = (
    "the Keras request takes pixel values from 0 to 1 as floats, and clips values from -0.25 to 1.25 into "
    "that range"
)
KERAS_TAKES = (
    "img_data must be an image file path (str or pathlib.Path), or an H x W x C or N x H x W x C array of "
    "float pixel values from 0 to 1: a NumPy array, or a tensor with a numpy() method"
)
CHANNELS_FIRST = (
    "img_data must have its channels last (H x W x C or N x H x W x C), got shape {}, channels first: pass "
    "np.moveaxis(img_data, -3, -1)"
)


def keras_picture(given: str, hwc: np.ndarray):
    """The seeded 0..255 H x W x C picture in the forms people hold it."""
    import tensorflow as tf

    if given == "pillow":
        return Image.fromarray(hwc)
    unit = hwc / 255
    light = 0.3 + 0.7 * unit  # nothing darker than 30 % grey
    return {
        "uint8": hwc,
        "uint8-tensor": tf.constant(hwc),
        "0-255": hwc.astype(np.float32),
        "unit": unit,
        "minus-one-to-one": hwc / 127.5 - 1,
        "light-minus-one-to-one": light * 2 - 1,  # a light picture on [-1, 1]
        "0-to-2": hwc / 127.5,  # the - 1 forgotten
        "contrast": (unit - 0.5) * 2.2 + 0.64,  # a contrast augmentation
        "dark-0-255": unit * 1.4,  # a dark picture on 0..255
        "mask": (hwc > 127).astype(np.int64),
        "nan": np.where(np.arange(unit.size).reshape(unit.shape) == 7, np.nan, unit),
        "channels-first": unit.transpose(2, 0, 1),
        "channels-first-batch": unit.transpose(2, 0, 1)[None],
        "rgba": np.concatenate([unit, np.ones_like(unit[:, :, :1])], axis=2),
        "nested-list": unit.tolist(),
        "grey": unit[:, :, 0],
    }[given]


@pytest.mark.heavy
@pytest.mark.parametrize(
    "given, channels, arguments, error, message",
    [
        pytest.param(
            "uint8",
            3,
            {},
            ValueError,
            f"img_data holds uint8 values from 0 to 255: {KERAS_SCALE}",
            id="uint8",
        ),
        pytest.param(
            "uint8-tensor",
            3,
            {},
            ValueError,
            f"img_data holds uint8 values from 0 to 255: {KERAS_SCALE}",
            id="uint8-tensor",
        ),
        pytest.param(
            "0-255",
            3,
            {},
            ValueError,
            f"img_data holds values from 0 to 255: {KERAS_SCALE}",
            id="float-0-255",
        ),
        pytest.param(
            "minus-one-to-one",
            3,
            {},
            ValueError,
            f"img_data holds values from -1 to 1: {KERAS_BAND}",
            id="minus-one-to-one",
        ),
        pytest.param(
            "light-minus-one-to-one",
            3,
            {},
            ValueError,
            f"img_data holds values from -0.4 to 1: {KERAS_BAND}",
            id="light-minus-one-to-one",
        ),
        pytest.param(
            "0-to-2", 3, {}, ValueError, f"img_data holds values from 0 to 2: {KERAS_BAND}", id="0-to-2"
        ),
        pytest.param(
            "contrast",
            3,
            {},
            ValueError,
            f"img_data holds values from -0.46 to 1.74: {KERAS_BAND}",
            id="contrast",
        ),
        pytest.param(
            "dark-0-255",
            3,
            {},
            ValueError,
            f"img_data holds values from 0 to 1.4: {KERAS_BAND}",
            id="dark-0-255",
        ),
        pytest.param(
            "mask",
            3,
            {},
            ValueError,
            "img_data holds int64 values from 0 to 1: the Keras request takes pixel values from 0 to 1 as "
            "floats",
            id="integer-0-to-1",
        ),
        pytest.param(
            "nan",
            3,
            {},
            ValueError,
            "img_data holds NaN (not a number) in 1 of its 3072 values: the Keras request takes pixel values "
            "from 0 to 1 as floats",
            id="nan",
        ),
        pytest.param(
            "channels-first", 3, {}, ValueError, CHANNELS_FIRST.format((3, 32, 32)), id="channels-first"
        ),
        pytest.param(
            "channels-first-batch",
            3,
            {},
            ValueError,
            CHANNELS_FIRST.format((1, 3, 32, 32)),
            id="channels-first-batch",
        ),
        pytest.param(
            "rgba",
            3,
            {},
            ValueError,
            "img_data must have the model's 3 channel(s) on its last axis (H x W x C or N x H x W x C), got "
            "shape (32, 32, 4)",
            id="other-channels",
        ),
        pytest.param(
            "pillow",
            3,
            {},
            TypeError,
            f"{KERAS_TAKES}, got Image; a Pillow image: np.asarray(image.convert('RGB')) / 255",
            id="pillow",
        ),
        pytest.param("nested-list", 3, {}, TypeError, f"{KERAS_TAKES}, got list", id="nested-list"),
        pytest.param(
            "grey",
            1,
            {},
            ValueError,
            "img_data must be an H x W x C picture or an N x H x W x C batch, got shape (32, 32) (a grey "
            "H x W picture takes a channel axis: img_data[..., None])",
            id="grey-h-x-w",
        ),
        pytest.param(
            "unit",
            3,
            {"target_class": 3},
            IndexError,
            "target_class 3 is out of range: the model scores 3 classes (0 to 2)",
            id="target-past-the-classes",
        ),
        pytest.param(
            "unit",
            1,
            {},
            ValueError,
            "algorithms: LIME needs three-channel (RGB) pictures, but the model's pictures have 1 "
            'channel(s): leave "lime" out of algorithms',
            id="lime-on-one-channel",
        ),
        pytest.param(
            "unit",
            3,
            {"class_dict": ["zero", "one"]},
            ValueError,
            f"{KERAS_CLASS_DICT}; got 2 names",
            id="short-names",
        ),
        pytest.param(
            "unit",
            3,
            {"class_dict": {"zero": 0, "one": 1}},
            ValueError,
            f"{KERAS_CLASS_DICT}; got a mapping without any of these keys (its keys: 'zero', 'one')",
            id="keyed-by-name",
        ),
    ],
)
def test_keras_request_refuses_what_it_would_misread_before_anything_is_sent(
    board,
    recorder,
    tiny_keras_classifier,
    picture,
    tmp_path,
    monkeypatch,
    given,
    channels,
    arguments,
    error,
    message,
):
    monkeypatch.chdir(tmp_path)  # a run that went ahead would write ./test
    board.set_model(tiny_keras_classifier(num_classes=3, input_shape=(None, None, channels)))
    img_data = keras_picture(given, picture.transpose(1, 2, 0)[:, :, :channels])

    with pytest.raises(error) as raised:
        board.explain_keras(img_data, **arguments)

    assert str(raised.value) == message
    assert recorder.sent == []


# What each piece of advice says to do with the picture.
KERAS_FOLLOW = {
    "(divide by 255)": lambda img_data: img_data / 255,
    "pass np.moveaxis(img_data, -3, -1)": lambda img_data: np.moveaxis(img_data, -3, -1),
    "np.asarray(image.convert('RGB')) / 255": lambda image: np.asarray(image.convert("RGB")) / 255,
}


@pytest.mark.heavy
@pytest.mark.parametrize(
    "given, advice",
    [
        ("uint8", "(divide by 255)"),
        ("0-255", "(divide by 255)"),
        ("channels-first", "pass np.moveaxis(img_data, -3, -1)"),
        ("channels-first-batch", "pass np.moveaxis(img_data, -3, -1)"),
        ("pillow", "np.asarray(image.convert('RGB')) / 255"),
    ],
)
def test_keras_refusals_advise_what_gives_the_models_read_out(
    board, recorder, tiny_keras_classifier, picture, tmp_path, monkeypatch, given, advice
):
    monkeypatch.chdir(tmp_path)
    model = tiny_keras_classifier(num_classes=10)
    board.set_model(model)
    hwc = picture.transpose(1, 2, 0)
    img_data = keras_picture(given, hwc)

    with pytest.raises((ValueError, TypeError)) as raised:
        board.explain_keras(img_data, algorithms=[])
    assert str(raised.value).endswith(advice)
    assert recorder.sent == []

    board.explain_keras(KERAS_FOLLOW[advice](img_data), algorithms=[])

    assert last_rows(board, recorder) == topk_of(model.predict(hwc[None].astype(np.float32), verbose=0)[0])


@pytest.mark.heavy
@pytest.mark.parametrize("framework", ["torch", "keras"])
def test_a_path_object_is_taken_as_its_text(
    board, recorder, tiny_keras_classifier, picture, tmp_path, monkeypatch, framework
):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "in.png"
    Image.fromarray(picture.transpose(1, 2, 0)).save(path)
    if framework == "torch":
        board.set_model(dropout_classifier().eval())
        explain = board.explain_torch
    else:
        board.set_model(tiny_keras_classifier(num_classes=10))
        explain = board.explain_keras
    runs = []

    for given in (str(path), path):
        recorder.sent.clear()
        explain(given, label_class=1, algorithms=[])
        shown = pixels_sent(recorder, board.org_input_image)
        runs.append((labels(recorder.sent), shown, last_rows(board, recorder)))

    (sent, shown, rows), (path_sent, path_shown, path_rows) = runs
    assert (path_sent, path_rows) == (sent, rows)
    np.testing.assert_array_equal(path_shown, shown)


def topk_of(probabilities: np.ndarray) -> list[tuple[str, str]]:
    """The rows the read-out shows for one image's class probabilities."""
    order = np.argsort(probabilities)[::-1][:5]
    return [(str(np.round(probabilities[c], 3)), f"Class {c}") for c in order]


@pytest.mark.heavy
@pytest.mark.parametrize("given", ["rounding", "bicubic", "lanczos3", "lanczos5"])
def test_keras_request_clips_pictures_a_hair_off_0_to_1(
    board, recorder, tiny_keras_classifier, picture, tmp_path, monkeypatch, given
):
    import tensorflow as tf

    monkeypatch.chdir(tmp_path)
    model = tiny_keras_classifier(num_classes=10)
    values = picture.transpose(1, 2, 0).astype(np.float32) / 255
    if given == "rounding":
        values[0, 0, 0] = np.nextafter(np.float32(1), np.float32(2))  # 1.0000001
    else:
        values = tf.image.resize(values, (24, 24), method=given).numpy()  # overshoots both ends
    clipped = np.clip(values, 0, 1)
    board.set_model(model)

    board.explain_keras(values, algorithms=[])

    assert last_rows(board, recorder) == topk_of(model.predict(clipped[None] * 255, verbose=0)[0])
    np.testing.assert_array_equal(pixels_sent(recorder, board.org_input_image), np.uint(clipped * 255) / 255)


def unit_classifier():
    """A seeded tf-keras CNN for pictures in [0, 1] (no Rescaling layer)."""
    import tensorflow as tf

    tf.keras.utils.set_random_seed(3)
    layers = tf.keras.layers
    inputs = layers.Input((None, None, 3))
    x = layers.Conv2D(4, 3, padding="same", activation="relu", name="conv_a")(inputs)
    x = layers.Conv2D(8, 3, strides=2, padding="same", activation="relu", name="conv_b")(x)
    x = layers.GlobalAveragePooling2D()(x)
    return tf.keras.Model(inputs, layers.Dense(10, activation="softmax")(x))


@pytest.mark.heavy
@pytest.mark.parametrize("nesting", ["documented-wrapping", "base-model-as-layer"])
def test_keras_gradcam_maps_the_conv_layers_of_nested_models(
    board, recorder, picture, tmp_path, monkeypatch, nesting
):
    import tensorflow as tf

    monkeypatch.chdir(tmp_path)
    model = unit_classifier()
    values = picture.transpose(1, 2, 0).astype(np.float32) / 255
    expected = topk_of(model.predict(values[None], verbose=0)[0])
    if nesting == "documented-wrapping":  # as docs/concepts.md writes it
        model = tf.keras.Sequential(
            [tf.keras.Input(model.input_shape[1:]), tf.keras.layers.Rescaling(1 / 255), model]
        )
    else:
        base = tf.keras.Model(model.input, model.get_layer("conv_b").output, name="base")
        inputs = tf.keras.Input((None, None, 3))
        x = base(tf.keras.layers.Rescaling(1 / 255)(inputs))
        model = tf.keras.Model(inputs, model.layers[-1](model.layers[-2](x)))
    board.set_model(model)

    board.explain_keras(values, algorithms=["gcam", "ggcam"])

    assert [name.rsplit("/", 2)[-2] for name in board.layer_list] == ["conv_a", "conv_b"]
    model_sends = [e for e in recorder.sent if e.id == board.kmodel.proto.id]
    assert [previews(e) for e in model_sends[1:]] == [
        [(name, kind) for name in board.layer_list] for kind in ("gradcam", "guided_gradcam")
    ]
    assert last_rows(board, recorder) == expected
    assert labels(recorder.sent)[-1] == "text XAI done!"


@pytest.mark.heavy
def test_keras_gradcam_without_conv_layers_is_refused_before_anything_is_sent(board, recorder, tmp_path):
    import tensorflow as tf

    inputs = tf.keras.Input((8, 8, 3))
    pooled = tf.keras.layers.GlobalAveragePooling2D()(inputs)
    board.set_model(tf.keras.Model(inputs, tf.keras.layers.Dense(3, activation="softmax")(pooled)))

    with pytest.raises(ValueError) as raised:
        board.explain_keras(np.zeros((8, 8, 3), np.float32), algorithms=["vbp", "ggcam"])

    assert str(raised.value) == (
        'algorithms: Grad-CAM ("ggcam") draws one map per Keras Conv2D layer, and the model has none, nested '
        'models included (its convolutions may lie inside a layer that hides them): leave "ggcam" out of '
        "algorithms"
    )
    assert recorder.sent == []


@pytest.mark.heavy
def test_keras_lime_scores_with_one_compiled_call_what_predict_gives(
    board, recorder, tiny_keras_classifier, picture, monkeypatch, tmp_path
):
    import kovix.explain.keras as keras_explain

    monkeypatch.chdir(tmp_path)
    model = tiny_keras_classifier(num_classes=4)
    predicted = []
    predict = model.predict
    monkeypatch.setattr(
        model, "predict", lambda *args, **kwargs: predicted.append(1) or predict(*args, **kwargs)
    )
    lime_keras = keras_explain.lime_keras
    handed = []

    def seeded_lime(**kwargs):
        np.random.seed(0)  # LIME samples from NumPy's global generator
        handed.append((kwargs["model"], lime_keras(**kwargs)))
        return handed[-1][1]

    monkeypatch.setattr(keras_explain, "lime_keras", seeded_lime)
    values = picture.transpose(1, 2, 0).astype(np.float32) / 255
    board.set_model(model)

    board.explain_keras(values, algorithms=["lime"])

    assert len(predicted) == 1  # the read-out's own prediction; LIME's thousand samples go elsewhere
    ((classifier, (explained, mask)),) = handed
    for count in (10, 3):
        batch = np.random.default_rng(count).random((count, 32, 32, 3))
        np.testing.assert_allclose(classifier.predict(batch), predict(batch * 255, verbose=0), atol=1e-6)
    through_predict = types.SimpleNamespace(
        predict=lambda batch, **kwargs: model.predict_on_batch(batch * 255.0)
    )
    np.random.seed(0)
    expected, expected_mask = lime_keras(
        model=through_predict, img_path=(values[None] * 255).astype(np.uint8), result_dir="test"
    )
    np.testing.assert_allclose(explained, expected, atol=1e-6)
    np.testing.assert_array_equal(mask, expected_mask)
    probabilities = predict(values[None] * 255, verbose=0)[0]
    assert [name for _, name in last_rows(board, recorder)[:4]] == [
        f"Class {c}" for c in np.argsort(probabilities)[::-1]
    ]
