"""Training dashboard: the frame, the read-out, and the Keras and PyTorch runs against the headless engine."""

from __future__ import annotations

import base64
import importlib.util
import io
import itertools
import json
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from kovix.context import Context
from kovix.proto import kobj_pb2
from kovix.trainboard import Metric, Trainboard

TABLE = {name: index for index, name in enumerate("abcdef")}
MATCH, MISMATCH = (0.6, 0.7, 0.24), (0.9, 0.3, 0.3)


class Tap:
    """The engine link, recording a copy of every envelope it forwards."""

    def __init__(self, socket) -> None:
        self.socket = socket
        self.sent: list[kobj_pb2.Kobj] = []

    def add_to_q(self, message, debug=False):
        record = kobj_pb2.Kobj()
        record.ParseFromString(message.SerializeToString())
        self.sent.append(record)
        return self.socket.add_to_q(message, debug)

    def __getattr__(self, name):
        return getattr(self.socket, name)


@pytest.fixture
def ctx(engine):
    context = Context(engine.endpoint)
    context.socket = Tap(context.socket)
    yield context
    context.close()


@pytest.fixture
def offline_ctx(recorder):
    """A context whose objects send to the recorder (for runs whose sends are not the point)."""
    context = Context("ipc:///nonexistent/kovix-test.sock")
    context.socket = recorder
    return context


def npy(field: str) -> np.ndarray:
    return np.load(io.BytesIO(base64.b64decode(field)))


def xyz(vec: dict) -> tuple:
    return tuple(round(vec.get(axis, 0.0), 6) for axis in "xyz")


def rounded(values) -> tuple:
    return tuple(round(v, 6) for v in values)


def readout_texts(scene: dict, board: Trainboard) -> dict:
    """What the engine holds for the nine read-out texts, by role."""
    roles = ("prediction", "1", "2", "3", "4", "5", "output", "target")
    texts = {role: scene[getattr(board, f"all_ktxt_{role}")[0].proto.id]["text"] for role in roles}
    texts["bar"] = scene[board.all_time_ktxt[0].proto.id]["text"]
    return texts


def shown(text: dict):
    return text.get("str_text", text.get("num_text"))


def readout_order(board: Trainboard) -> list[int]:
    """Ids in the read-out's send order: the image, then the nine texts."""
    lists = ("prediction", "1", "2", "3", "4", "5", "output", "target")
    ids = [board.all_images[0].proto.id]
    ids += [getattr(board, f"all_ktxt_{name}")[0].proto.id for name in lists]
    return [*ids, board.all_time_ktxt[0].proto.id]


def frame_order(board: Trainboard) -> list[int]:
    """Ids in the frame's send order: the super panel, then IO panel, bar, input, output."""
    ids = [board.super_panel.proto.id]
    for k in range(len(board.all_panel_io)):
        for name in ("io", "bar", "input", "output"):
            ids.append(getattr(board, f"all_panel_{name}")[k].proto.id)
    return ids


# -- module and class scores ----------------------------------------------------------------------------
def test_import_loads_neither_framework():
    code = "import sys, kovix.trainboard; print(sorted({'torch', 'tensorflow'} & set(sys.modules)))"
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60
    )
    assert done.stdout.strip() == "[]"


def test_tf_keras_set_by_metric_only(monkeypatch, offline_ctx):
    monkeypatch.setenv("TF_KERAS", "0")
    Trainboard(None, offline_ctx, None)
    assert os.environ["TF_KERAS"] == "0"
    Metric()
    assert os.environ["TF_KERAS"] == "1"


@pytest.fixture
def scorer(offline_ctx):
    return Trainboard(None, offline_ctx, None)


@pytest.mark.parametrize(
    ("scores", "classes", "probabilities"),
    [
        ([1, 2, 3], [2, 1, 0], [0.6652410, 0.2447285, 0.0900306]),
        ([1000, 1001], [1, 0], [0.7310586, 0.2689414]),  # no overflow
        ([[1, 3, 2]], [1, 2, 0], [0.6652410, 0.2447285, 0.0900306]),  # a 1 x n row ranks as the row
        ([[0.02, 0.96, 0.02, 0.0, 0.0]], [1], [0.96]),  # already probabilities: ranked unchanged
        ([0.5, -0.5], [0, 1], [0.7310586, 0.2689414]),  # sums to 0: not probabilities
        ([0.5, 0.2], [0, 1], [0.5744425, 0.4255575]),  # sum 0.7: not probabilities
    ],
)
def test_postprocess_ranks_probabilities(scorer, scores, classes, probabilities):
    got_classes, got_probabilities = scorer.postprocess(np.array(scores))
    assert list(got_classes[: len(classes)]) == classes
    np.testing.assert_allclose(got_probabilities[: len(probabilities)], probabilities, atol=1e-7)


def test_softmax_flattens_every_element_together(scorer):
    got = scorer.softmax(np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert got.shape == (4,)
    np.testing.assert_allclose(got, np.exp([1, 2, 3, 4]) / np.exp([1, 2, 3, 4]).sum())


SORTED_BY_NAME = {"dog": 1, "cat": 0}  # {name: index} as json.dump(sort_keys=True) writes it


@pytest.mark.parametrize(
    ("table", "classes", "n", "expected"),
    [
        # The key's position names the class; the values are not read.
        ({"cat": 7, "dog": 3}, [1], 1, ["dog"]),
        ({"cat": 7, "dog": 3}, [-1], 1, ["dog"]),
        (dict.fromkeys(["cat", "dog"]), [0, 1], 2, ["cat", "dog"]),
        ({"cat": 0, "dog": 0}, [1], 1, ["dog"]),
        ({"cat": 0, "dog": 1}, [0, 1], 2, ["cat", "dog"]),
        ({"cat": 7, "dog": 3}, [1], 0, []),
        ({"cat": 1, "dog": 2}, [0, 1], 2, ["cat", "dog"]),  # 1..n in the keys' order
        ({"cat": "1", "dog": "x"}, [0, 1], 2, ["cat", "dog"]),
        ({"0": "0", "1": "1"}, [0, 1], 2, ["0", "1"]),  # digit names with their indices, from a CSV
        # The indices 0..n-1 in another order than the keys: each class named by its value.
        (SORTED_BY_NAME, [0, 1], 2, ["cat", "dog"]),
        (SORTED_BY_NAME, [-1], 1, ["dog"]),
        # ... also written as a CSV or a JSON file gives them, or as pandas gives them.
        ({"dog": "1", "cat": "0"}, [0, 1], 2, ["cat", "dog"]),
        ({"dog": 1.0, "cat": 0.0}, [0, 1], 2, ["cat", "dog"]),
        ({"dog": np.float64(1), "cat": np.int64(0)}, [0, 1], 2, ["cat", "dog"]),
    ],
)
def test_image_map_reads_the_table_by_key_position_or_by_its_index_values(
    scorer, table, classes, n, expected
):
    assert scorer.image_map(classes, table, n) == expected


@pytest.mark.parametrize(
    ("table", "error", "message"),
    [
        (["cat", "dog"], TypeError, "got list: for a list of names such as dataset.classes, pass"),
        ({0: "cat", 1: "dog"}, ValueError, "got {index: name} pairs"),
        ({"0": "cat", "1": "dog"}, ValueError, "got {index: name} pairs"),  # json.load of an id-to-label file
        ({0.0: "cat", 1.0: "dog"}, ValueError, "got {index: name} pairs"),
    ],
)
def test_image_map_refuses_a_list_and_a_table_keyed_by_index(scorer, table, error, message):
    with pytest.raises(error, match="^image_table must be keyed by class name") as raised:
        scorer.image_map([0], table)
    assert message in str(raised.value)


ID_TO_LABEL = {str(k): f"class{k}" for k in range(12)}


@pytest.mark.parametrize(
    ("table", "says", "advice", "follow", "names"),
    [
        # An id-to-label file as json.dump(sort_keys=True) writes it: "0", "1", "10", "11", "2", ...
        pytest.param(
            json.loads(json.dumps(ID_TO_LABEL, sort_keys=True)),
            "got {index: name} pairs",
            "{name: index for index, name in image_table.items()}",
            lambda table: {name: index for index, name in table.items()},
            list(ID_TO_LABEL.values()),
            id="id-to-label-json",
        ),
        pytest.param(
            {2.0: "two", 0.0: "zero", 1.0: "one"},
            "got {index: name} pairs",
            "{name: index for index, name in image_table.items()}",
            lambda table: {name: index for index, name in table.items()},
            ["zero", "one", "two"],
            id="float-keys",
        ),
        # Indices from 1, sorted by name; as ints, as a CSV gives them and as pandas gives them.
        *(
            pytest.param(
                {"one": write(2), "two": write(3), "zero": write(1)},
                "holds the indices 1 to 3 in another order than its keys: class indices start at 0",
                "{name: int(index) - 1 for name, index in image_table.items()}",
                lambda table: {name: int(index) - 1 for name, index in table.items()},
                ["zero", "one", "two"],
                id=f"from-1-{kind}",
            )
            for kind, write in (("int", int), ("csv", str), ("pandas", float))
        ),
    ],
)
def test_image_map_refuses_index_tables_with_advice_that_works(scorer, table, says, advice, follow, names):
    with pytest.raises(ValueError) as raised:
        scorer.image_map([0], table)
    assert says in str(raised.value) and str(raised.value).endswith(f"pass {advice}")
    assert scorer.image_map(range(len(names)), follow(table), len(names)) == names


# -- frame ----------------------------------------------------------------------------------------------
def test_construction_sends_nothing(ctx):
    board = Trainboard(None, ctx, None)
    assert ctx.socket.sent == []
    assert not board.panels_were_created
    assert not hasattr(board, "all_ktxt_input")


def test_frame_of_five_panels_in_the_engine(ctx, engine):
    board = Trainboard(None, ctx, None)
    board._generate_io_panels(5, 0.2)
    assert [e.id for e in ctx.socket.sent] == frame_order(board)
    # Running subtraction, not 1 - (k + 1) * height.
    assert [p.screen_Y for p in board.all_panel_io] == [
        0.8,
        0.6000000000000001,
        0.4000000000000001,
        0.20000000000000007,
        5.551115123125783e-17,
    ]
    scene = engine.dump()
    assert {len(getattr(board, name)) for name in dir(board) if name.startswith("all_")} == {5}

    super_panel = scene[board.super_panel.proto.id]
    assert "panel_id" not in super_panel
    assert super_panel["panel"]["bg_removed"] is True
    assert rounded(super_panel["panel"][k] for k in ("width", "height", "screen_x", "screen_y")) == (
        0.33,
        1,
        0,
        0,
    )
    bar, panel_input, output = (
        scene[getattr(board, f"all_panel_{n}")[0].proto.id] for n in ("bar", "input", "output")
    )
    for record in (bar, panel_input, output):
        assert record["panel_id"] == str(board.all_panel_io[0].proto.id)
        assert record["panel"]["border_thickness"] == 0
        assert record["panel"]["navigation"] == ""
    assert xyz(bar["panel"]["bg_color"]) == (0.07, 0.07, 0.1)
    assert xyz(output["panel"]["camera"]["position"]) == (0, 0.75, 8.1)
    assert xyz(output["panel"]["camera"]["aim"]) == (0, 0.75, 0)
    assert rounded(
        [output["panel"]["width"], output["panel"]["screen_x"], output["panel"]["border_alpha"]]
    ) == (
        0.55,
        0.45,
        0.2,
    )
    # Texts and images are placed, not sent: none is in the engine yet.
    assert board.all_ktxt_1[0].proto.panel_id.value == board.all_panel_output[0].proto.id
    assert board.all_images[0].proto.panel_id.value == board.all_panel_input[0].proto.id
    assert board.all_ktxt_input[0].proto.panel_id.value == board.all_panel_bar[0].proto.id
    assert {record["type"] for record in scene.values()} == {"Panel"}


def test_no_panels_and_reset(ctx, engine):
    board = Trainboard(None, ctx, None)
    board._generate_io_panels(0)
    assert [e.id for e in ctx.socket.sent] == [board.super_panel.proto.id]
    board._generate_io_panels(1)
    old_super, old_inputs = board.super_panel, board.all_ktxt_input
    board.panels_were_created = True
    del ctx.socket.sent[:]

    board._delete_io_panels()
    removals = [(e.id, e.opcode) for e in ctx.socket.sent]
    assert removals == [(old_super.proto.id, kobj_pb2.REMOVE)]  # one removal, not two
    assert engine.dump() == {}  # the removal took the IO panel along
    assert board.super_panel is not old_super and not board.panels_were_created
    assert board.all_images == [] and board.all_ktxt_input is old_inputs and len(old_inputs) == 1


BOLD, REGULAR = "roboto-mono-bold", "roboto-mono"
# position, font, colour bytes (None: a gradient instead) of the ten texts, in the factory's order
TEXT_STYLES = [
    ((-3.5, 1.5, 4), BOLD, (150, 180, 60)),
    ((-3.5, 1.0, 4), REGULAR, (120, 110, 100)),
    ((-3.5, 0.5, 4), REGULAR, (120, 110, 100)),
    ((-3.5, 0.0, 4), REGULAR, (120, 110, 100)),
    ((-3.5, -0.5, 4), REGULAR, (120, 110, 100)),
    ((2, 1.5, 4), BOLD, (130, 130, 80)),
    ((-3.5, 2, 4), BOLD, (90, 90, 100)),
    ((2, 2, 4), BOLD, (90, 90, 100)),
    ((-7.5, 0, 9), REGULAR, None),
    ((7.5, 0, 9), REGULAR, (50, 50, 60)),
]


def test_metric_objects_are_set_up_but_not_sent(offline_ctx, recorder):
    board = Trainboard(None, offline_ctx, None)
    first, second = board._metric_initialization(), board._metric_initialization()
    assert recorder.sent == []
    assert {id(o) for o in first}.isdisjoint(id(o) for o in second)
    assert [o.proto.type for o in first] == ["Text"] * 9 + ["Image", "Text"]
    texts = [*first[:9], first[10]]
    for ktxt, (position, font, colour) in zip(texts, TEXT_STYLES, strict=True):
        payload = ktxt.proto.text
        assert rounded(getattr(ktxt.proto.transformation["position"], a) for a in "xyz") == position
        assert (payload.font.value, rounded([payload.font_size.value])) == (font, (0.18,))
        assert payload.WhichOneof("text_types") is None and not ktxt.proto.HasField("panel_id")
        if colour is not None:
            np.testing.assert_allclose(
                [payload.color.x, payload.color.y, payload.color.z], np.divide(colour, 255), atol=1e-6
            )
    time_ktxt, ktxt_input = texts[8], texts[9]
    gradient = [[g.x, g.y, g.z] for g in time_ktxt.proto.text.gradient]
    np.testing.assert_allclose(
        gradient, np.divide([(140, 140, 144), (180, 180, 190), (180, 180, 190)], 255), atol=1e-6
    )
    bar = time_ktxt.proto.text
    assert (bar.prefix.value, bar.HasField("postfix"), bar.postfix.value, bar.precision.value) == (
        "Debugging Model Input",
        True,
        "",
        5,
    )
    assert (ktxt_input.proto.text.align.value, ktxt_input.proto.text.prefix.value) == ("right", "#")
    assert [t.proto.text.HasField("align") for t in texts] == [False] * 9 + [True]


# -- PyTorch --------------------------------------------------------------------------------------------
def oracle_data(count: int = 16, right=lambda i: i % 8 < 5):
    """1x8x8 samples of 6 classes (i % 6); the first six pixels pick the class an oracle predicts.

    They hold 0, 0.1 .. 0.5 (no ties), with 1 at the picked class: the target when `right(i)`.
    """
    import torch

    gen = torch.Generator().manual_seed(0)
    inputs = torch.rand(count, 1, 8, 8, generator=gen)
    targets = torch.arange(count) % 6
    inputs[:, 0, 0, :6] = torch.arange(6) / 10
    for i in range(count):
        inputs[i, 0, 0, int(targets[i]) if right(i) else (int(targets[i]) + 1) % 6] = 1
    return inputs, targets


def oracle_model(classes: int = 6):
    """Scores are the first `classes` pixels, times 10, plus a trainable bias that starts at 0."""
    import torch

    class Oracle(torch.nn.Module):
        def __init__(self) -> None:
            super().__init__()
            self.bias = torch.nn.Parameter(torch.zeros(classes))

        def forward(self, x):
            return x.flatten(1)[:, :classes] * 10 + self.bias

    return Oracle()


def loader(inputs, targets, batch_size, drop_last=False):
    from torch.utils.data import DataLoader, TensorDataset

    return DataLoader(TensorDataset(inputs, targets), batch_size=batch_size, drop_last=drop_last)


def scripted_loss(values):
    """A loss whose value per call is the next of `values` (cycled), with a gradient path."""
    script = itertools.cycle(values)
    return lambda output, target: output.sum() * 0 + next(script)


def spy_torch(kmodel) -> list:
    """Record the example inputs that `kmodel.torch` is given."""
    calls = []
    original = kmodel.torch

    def torch_(model, inputs=None, name=None, opset_version=None):
        calls.append((inputs.clone(), name, opset_version))
        return original(model, inputs=inputs, name=name, opset_version=opset_version)

    kmodel.torch = torch_
    return calls


@pytest.mark.heavy
def test_pytorch_train_lines_and_epoch_sends(ctx, capsys):
    import torch

    inputs, targets = oracle_data()
    model = oracle_model()
    board = Trainboard(model, ctx, ctx.model())
    calls = spy_torch(board.kmodel)
    loss = scripted_loss([1.0, 2.0, 3.0, 6.0, 0.5, 0.7, 0.9, 0.3])  # 4 training, then 4 validation batches
    result = board.pytorch_train(
        "cpu", loader(inputs, targets, 5), torch.optim.SGD(model.parameters(), lr=0.0), 2, loss,
        loader(inputs, targets, 4), None, model_name="oracle", opset_version=13,
    )  # fmt: skip
    assert result is model and not model.training
    epoch = [
        "\tTraining batch 1 Loss: 1.000000",
        "\tTraining batch 2 Loss: 2.000000",
        "\tTraining batch 3 Loss: 3.000000",
        "\tTraining batch 4 Loss: 6.000000",
        "Training set: Average loss: 3.000000",  # mean over batches, not samples
        "Training set: Average Accuracy: 0.625000",
        "Training on cpu",
        "Validation set: Average loss: 0.600000, Accuracy: 10/16 (62%)",  # 62.5 rounds to even
        "",
    ]
    assert capsys.readouterr().out.splitlines() == epoch * 2
    # The last batch holds one sample: the export and the shown input wrap to it.
    assert [(c[0].tolist(), c[1], c[2]) for c in calls] == [(inputs[[15]].tolist(), "oracle", 13)] * 2
    assert [e.type for e in ctx.socket.sent] == ["Onnx", "Onnx"]
    for envelope in ctx.socket.sent:
        np.testing.assert_array_equal(npy(base64.b64encode(envelope.onnx.np_bytes)), inputs[[15]].numpy())
        assert envelope.onnx.onnx_bytes and envelope.onnx.model_name == "oracle"


@pytest.mark.heavy
def test_pytorch_train_epochs_retrain_and_wrap_the_picks(
    offline_ctx, recorder, capsys, tiny_torch_classifier
):
    import torch

    inputs, targets = oracle_data()
    model = tiny_torch_classifier(num_classes=6, in_channels=1)
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    calls = spy_torch(board.kmodel)
    before = model[-1].weight.detach().clone()
    board.pytorch_train(
        "cpu", loader(inputs, targets, 4), torch.optim.SGD(model.parameters(), lr=0.5), 5,
        torch.nn.CrossEntropyLoss(), loader(inputs, targets, 8), None,
    )  # fmt: skip
    lines = capsys.readouterr().out.splitlines()
    assert sum(line.startswith("\tTraining batch") for line in lines) == 5 * 4
    assert sum(line.startswith("Validation set") for line in lines) == 5
    assert not torch.equal(before, model[-1].weight)
    # Last batch: samples 12..15. Export with sample 1, show sample k % 4 of epoch k.
    assert [c[0].tolist() for c in calls] == [inputs[[13]].tolist()] * 5
    shown_inputs = [npy(base64.b64encode(e.onnx.np_bytes)) for e in recorder.sent]
    np.testing.assert_array_equal(np.concatenate(shown_inputs), inputs[[13, 14, 15, 12, 13]].numpy())


@pytest.mark.heavy
@pytest.mark.parametrize("epochs", [0, -1])
def test_pytorch_train_without_epochs_does_nothing(offline_ctx, recorder, capsys, epochs):
    model = oracle_model()
    model.eval()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    assert board.pytorch_train("cpu", None, None, epochs, None, None, None) is model
    assert capsys.readouterr().out == "" and recorder.sent == [] and not model.training


@pytest.mark.heavy
def test_pytorch_test_loss_line_and_result(offline_ctx, capsys):
    inputs, targets = oracle_data(count=10, right=lambda i: i not in (2, 5, 9))
    model = oracle_model()
    model.train()
    board = Trainboard(model, offline_ctx, None)
    result = board.pytorch_test_loss("cpu", loader(inputs, targets, 4), scripted_loss([0.5, 0.7, 0.9]))
    # Batches of 4, 4 and 2: the mean of the batch means, not weighted by size.
    assert result == pytest.approx((0.7, 0.7))
    assert capsys.readouterr().out == "Validation set: Average loss: 0.700000, Accuracy: 7/10 (70%)\n\n"
    assert not model.training


@pytest.mark.heavy
def test_accuracy_counts_the_samples_a_sampler_yields(offline_ctx, capsys):
    import torch
    from torch.utils.data import DataLoader, SubsetRandomSampler, TensorDataset

    inputs, targets = oracle_data()  # the oracle is right on samples 0..4 of every 8
    model = oracle_model()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    sampled = DataLoader(
        TensorDataset(inputs, targets), batch_size=2, sampler=SubsetRandomSampler([0, 1, 2, 3])
    )
    board.pytorch_train(
        "cpu", sampled, torch.optim.SGD(model.parameters(), lr=0.0), 1, scripted_loss([1.0]), sampled, None
    )
    lines = capsys.readouterr().out.splitlines()
    assert "Training set: Average Accuracy: 1.000000" in lines
    assert "Validation set: Average loss: 1.000000, Accuracy: 4/4 (100%)" in lines
    assert board.pytorch_test_loss("cpu", sampled, scripted_loss([1.0])) == (1.0, 1.0)


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("count", "right", "percent"), [(8, [0], "12"), (8, [0, 1, 2], "38"), (3, [0, 1], "67")]
)
def test_pytorch_test_loss_percent_rounds_half_to_even(offline_ctx, capsys, count, right, percent):
    inputs, targets = oracle_data(count=count, right=lambda i: i in right)
    board = Trainboard(oracle_model(), offline_ctx, None)
    board.pytorch_test_loss("cpu", loader(inputs, targets, 4), scripted_loss([1.0]))
    expected = f"Validation set: Average loss: 1.000000, Accuracy: {len(right)}/{count} ({percent}%)\n\n"
    assert capsys.readouterr().out == expected


def flattening_loss(output, target):
    """A loss written for a label column: it takes one too."""
    import torch.nn.functional as F

    return F.cross_entropy(output, target.reshape(-1))


@pytest.mark.heavy
@pytest.mark.parametrize("shape", ["vector", "column"])
@pytest.mark.parametrize(
    ("run", "loss"),
    [
        ("pytorch_train", "cross-entropy"),
        ("pytorch_train", "flattening"),
        ("pytorch_test_loss", "cross-entropy"),
        ("pytorch_test_loss", "flattening"),
        ("pytorch_inference", None),
    ],
)
def test_torch_runs_read_a_label_column_as_class_indices(offline_ctx, recorder, capsys, shape, run, loss):
    import torch
    import torch.nn.functional as F

    inputs, targets = oracle_data()
    model = oracle_model()
    labels = targets[:, None] if shape == "column" else targets
    batches = loader(inputs, labels, 4)
    criterion = torch.nn.CrossEntropyLoss() if loss == "cross-entropy" else flattening_loss
    board = Trainboard(model, offline_ctx, offline_ctx.model())

    # Figures counted here, one batch of 4 at a time.
    with torch.no_grad():
        losses = [
            F.cross_entropy(model(inputs[k : k + 4]), targets[k : k + 4]).item() for k in range(0, 16, 4)
        ]
        right = int((model(inputs).argmax(1) == targets).sum())
    assert right == 10
    mean = sum(losses) / 4
    validation = [
        f"Validation set: Average loss: {mean:.6f}, Accuracy: {right}/16 ({100 * right / 16:.0f}%)",
        "",
    ]
    if run == "pytorch_train":
        optimizer = torch.optim.SGD(model.parameters(), lr=0.0)
        board.pytorch_train("cpu", batches, optimizer, 1, criterion, batches, None)
        assert capsys.readouterr().out.splitlines() == [
            *(f"\tTraining batch {k + 1} Loss: {value:.6f}" for k, value in enumerate(losses)),
            f"Training set: Average loss: {mean:.6f}",
            f"Training set: Average Accuracy: {right / 16:.6f}",
            "Training on cpu",
            *validation,
        ]
    elif run == "pytorch_test_loss":
        assert board.pytorch_test_loss("cpu", batches, criterion) == pytest.approx((mean, right / 16))
        assert capsys.readouterr().out.splitlines() == validation
    else:
        board.pytorch_inference("cpu", batches, None, TABLE, debug_data_index=3)
        assert capsys.readouterr().out == ""
        shown_targets = [e.text.str_text for e in recorder.sent if e.id == board.all_ktxt_target[0].proto.id]
        assert shown_targets == ["abcdef"[t] for t in targets[3::4]]


@pytest.mark.heavy
def test_pytorch_inference_shows_the_debug_sample(ctx, engine, capsys):
    import torch

    inputs, targets = oracle_data()
    model = oracle_model()
    board = Trainboard(model, ctx, ctx.model())
    table = {name: index for index, name in enumerate("abcdef")}
    result = board.pytorch_inference("cpu", loader(inputs, targets, 5), None, table, debug_data_index=1)
    assert result is model and not model.training
    assert capsys.readouterr().out == ""

    # Batches of 5, 5, 5, 1: the last has no sample 1, so it sends nothing; the panel shows sample 11.
    sent = [e.id for e in ctx.socket.sent]
    kmodel_id = board.kmodel.proto.id
    first = [kmodel_id, *frame_order(board), *readout_order(board)]
    assert sent == first + [kmodel_id, *readout_order(board)] * 2

    scene = engine.dump()
    assert sum(record["type"] == "Panel" for record in scene.values()) == 5
    model_record = scene[kmodel_id]["onnx"]
    assert model_record["model_name"] == "pytorch_model" and model_record["onnx_bytes"]
    np.testing.assert_array_equal(npy(model_record["np_bytes"]), inputs[[11]].numpy())

    image = scene[board.all_images[0].proto.id]
    assert image["panel_id"] == str(board.all_panel_input[0].proto.id)
    assert xyz(image["transformation"]["scale"]) == (15, 15, 15)
    assert xyz(image["transformation"]["position"]) == (-3, -5, -10)
    np.testing.assert_array_equal(npy(image["image"]["np_bytes"]), inputs[11].numpy().transpose(1, 2, 0))

    probabilities = torch.softmax(model(inputs[[11]]), dim=1).detach().numpy()[0]
    order = np.argsort(probabilities)[::-1]
    texts = readout_texts(scene, board)
    ranked = [shown(texts[str(k + 1)]) for k in range(5)]
    assert ranked == ["abcdef"[c] + ":" + str(probabilities[c]) for c in order[:5]]
    assert ranked[0].startswith("f:")  # sample 11 is class 5, predicted right
    assert (shown(texts["prediction"]), shown(texts["output"]), shown(texts["target"])) == (
        "PREDICTED",
        "TARGET",
        "f",
    )
    assert shown(texts["bar"]) == "#1" and texts["bar"]["prefix"] == "Debugging Model Input"
    assert rounded(xyz(texts["1"]["color"])) == rounded(MATCH)
    assert rounded(xyz(texts["2"]["color"])) == rounded((120 / 255, 110 / 255, 100 / 255))
    assert board.all_ktxt_input[0].proto.id not in scene


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("batch_size", "index", "reads", "last_shown", "bar"),
    [(4, -1, 4, 15, "#-1"), (5, -1, 4, 15, "#-1"), (4, 2, 4, 14, "#2"), (5, 4, 3, 14, "#4")],
)
def test_pytorch_inference_debug_index_within_batches(
    offline_ctx, recorder, batch_size, index, reads, last_shown, bar
):
    inputs, targets = oracle_data()
    board = Trainboard(oracle_model(), offline_ctx, offline_ctx.model())
    calls = spy_torch(board.kmodel)
    board.pytorch_inference("cpu", loader(inputs, targets, batch_size), None, TABLE, debug_data_index=index)
    debug_sends = [e for e in recorder.sent if e.type == "Onnx"]
    assert len(debug_sends) == reads
    np.testing.assert_array_equal(
        npy(base64.b64encode(debug_sends[-1].onnx.np_bytes)), inputs[[last_shown]].numpy()
    )
    # One export per call, with sample 0 of the first batch; it travels with the first debug send.
    assert [c[0].tolist() for c in calls] == [inputs[[0]].tolist()]
    assert debug_sends[0].onnx.onnx_bytes and not any(e.onnx.onnx_bytes for e in debug_sends[1:])
    bar_sends = [e.text.str_text for e in recorder.sent if e.id == board.all_time_ktxt[0].proto.id]
    assert bar_sends == [bar] * reads


@pytest.mark.heavy
def test_pytorch_inference_skips_the_export_when_the_model_file_exists(offline_ctx, recorder, tmp_path):
    inputs, targets = oracle_data(count=8)
    board = Trainboard(oracle_model(), offline_ctx, offline_ctx.model())
    calls = spy_torch(board.kmodel)
    board.pytorch_inference("cpu", loader(inputs, targets, 4), None, TABLE, model_name=str(tmp_path))
    assert calls == []
    assert [bool(e.onnx.np_bytes) for e in recorder.sent if e.type == "Onnx"] == [True, True]


NAMED_BY_INDEX = dict(enumerate("abcdef"))  # {index: name}: the keys would be shown as the names


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("classes", "table", "count", "index", "message"),
    [
        (6, {name: index for index, name in enumerate("abcd")}, 8, 0, "image_table must name at least 5"),
        (6, NAMED_BY_INDEX, 8, 0, "image_table must be keyed by class name"),
        (8, TABLE, 8, 0, re.escape("image_table must name every class the model scores (8), got 6 keys")),
        (4, TABLE, 8, 0, "model must score at least 5"),
        (6, TABLE, 0, 0, "test_loader must yield at least one batch, got an empty loader"),
        (6, TABLE, 8, 4, "names a sample of no batch"),
        (6, TABLE, 8, -5, "names a sample of no batch"),
    ],
)
def test_pytorch_inference_refusals(offline_ctx, recorder, classes, table, count, index, message):
    inputs, targets = oracle_data(count=count)
    board = Trainboard(oracle_model(classes), offline_ctx, offline_ctx.model())
    with pytest.raises(ValueError, match=message):
        board.pytorch_inference("cpu", loader(inputs, targets % 4, 4), None, table, debug_data_index=index)
    if "sample of no batch" not in message:
        assert recorder.sent == []


def ranked_lines(recorder, board) -> list[str]:
    """The five ranked lines of the last read-out."""
    last = {e.id: e.text.str_text for e in recorder.sent if e.type == "Text"}
    rows = (board.all_ktxt_1, board.all_ktxt_2, board.all_ktxt_3, board.all_ktxt_4, board.all_ktxt_5)
    return [last[row[0].proto.id] for row in rows]


NAMES = ["zero", "one", "two", "three", "four", "five"]


@pytest.mark.heavy
@pytest.mark.parametrize(
    "table",
    [
        pytest.param(dict(sorted({n: i for i, n in enumerate(NAMES)}.items())), id="sorted-by-name"),
        pytest.param(dict(sorted({n: str(i) for i, n in enumerate(NAMES)}.items())), id="csv-sorted-by-name"),
        pytest.param(dict(sorted({n: float(i) for i, n in enumerate(NAMES)}.items())), id="pandas-sorted"),
        pytest.param(dict.fromkeys(NAMES), id="fromkeys"),
        pytest.param({name: 7 - i for i, name in enumerate(NAMES)}, id="other-values"),
    ],
)
def test_pytorch_inference_names_each_class_as_the_table_does(offline_ctx, recorder, table):
    import torch

    inputs, targets = oracle_data(count=4)
    model = oracle_model()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    board.pytorch_inference("cpu", loader(inputs, targets, 4), None, table, debug_data_index=3)

    probabilities = torch.softmax(model(inputs[[3]]), dim=1).detach().numpy()[0]
    order = np.argsort(probabilities)[::-1][:5]
    assert ranked_lines(recorder, board) == [NAMES[c] + ":" + str(probabilities[c]) for c in order]
    target = [e for e in recorder.sent if e.id == board.all_ktxt_target[0].proto.id][-1]
    assert target.text.str_text == NAMES[int(targets[3])] == "three"


@pytest.mark.heavy
def test_pytorch_inference_ranks_a_softmax_model_by_its_own_probabilities(offline_ctx, recorder):
    import torch

    inputs, targets = oracle_data(count=4)
    model = torch.nn.Sequential(oracle_model(), torch.nn.Softmax(dim=1))
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    board.pytorch_inference("cpu", loader(inputs, targets, 4), None, TABLE)

    probabilities = model(inputs[[0]]).detach().numpy()[0]
    order = np.argsort(probabilities)[::-1][:5]
    assert ranked_lines(recorder, board) == ["abcdef"[c] + ":" + str(probabilities[c]) for c in order]


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("run", "labels", "got"),
    [
        (
            "keras",
            "one-hot",
            "got an array of shape (20, 6) (one-hot labels: pass their argmax along axis 1)",
        ),
        ("keras", "from-1", "got values from 1 to 6"),
        ("keras", "float", "got float64 values"),
        ("torch", "from-1", "got values from 1 to 6"),
        ("torch", "one-hot", "got an array of shape (8, 6) (one-hot labels: pass their argmax along axis 1)"),
    ],
)
def test_inference_refuses_labels_that_are_not_class_indices(
    offline_ctx, recorder, request, run, labels, got
):
    if run == "keras":
        model, data, indices = request.getfixturevalue("keras_setup")
    else:
        model = oracle_model()
        data, indices = oracle_data(count=8)
        indices = indices.numpy()
    given = {
        "one-hot": np.eye(6)[indices],
        "from-1": indices + 1,
        "float": indices.astype(np.float64),
    }[labels]
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    with pytest.raises(ValueError) as raised:
        if run == "keras":
            board.keras_inference(data, given, TABLE)
        else:
            import torch

            board.pytorch_inference("cpu", loader(data, torch.from_numpy(given), 8), None, TABLE)
    what = "test_data_id" if run == "keras" else "the targets of test_loader (batch 0)"
    assert str(raised.value) == (
        f"{what} must be class indices, one per sample, from 0 to 5 (the indices of image_table), {got}"
    )
    assert recorder.sent == []


@pytest.mark.heavy
@pytest.mark.parametrize("run", ["keras", "torch"])
def test_inference_reads_a_single_label_column_as_class_indices(offline_ctx, recorder, request, run):
    """Labels of shape N x 1, as keras.datasets gives them."""
    if run == "keras":
        model, data, indices = request.getfixturevalue("keras_setup")
    else:
        model = oracle_model()
        data, indices = oracle_data(count=8)
        indices = indices.numpy()
    column = indices[:, None]
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    if run == "keras":
        board.keras_inference(data, column, TABLE, debug_data_index=5)
    else:
        import torch

        board.pytorch_inference(
            "cpu", loader(data, torch.from_numpy(column), 8), None, TABLE, debug_data_index=5
        )
    target = [e for e in recorder.sent if e.id == board.all_ktxt_target[0].proto.id][-1]
    assert target.text.str_text == "abcdef"[indices[5]] == "f"


class Batches(list):
    """A loader of the (inputs, targets) batches given."""

    def __init__(self, batches) -> None:
        super().__init__(batches)
        self.dataset = [None] * sum(len(inputs) for inputs, _ in batches)


LABEL_ADVICE = {
    "row": ("(a single row of labels: pass the row itself, labels[0])", lambda labels: labels[0]),
    "one-hot": ("(one-hot labels: pass their argmax along axis 1)", lambda labels: labels.argmax(1)),
}


@pytest.mark.heavy
@pytest.mark.parametrize("kind", ["row", "one-hot"])
@pytest.mark.parametrize("run", ["keras_inference", "pytorch_inference", "pytorch_train"])
def test_label_shapes_are_refused_with_advice_that_works(offline_ctx, recorder, capsys, request, run, kind):
    advice, follow = LABEL_ADVICE[kind]
    if run == "keras_inference":
        model, data, indices = request.getfixturevalue("keras_setup")
        labels = indices[None] if kind == "row" else np.eye(6)[indices]
        board = Trainboard(model, offline_ctx, offline_ctx.model())
        with pytest.raises(ValueError) as raised:
            board.keras_inference(data, labels, TABLE, debug_data_index=5)
        assert str(raised.value) == (
            "test_data_id must be class indices, one per sample, from 0 to 5 (the indices of image_table), "
            f"got an array of shape {labels.shape} {advice}"
        )
        assert recorder.sent == []
        board.keras_inference(data, follow(labels), TABLE, debug_data_index=5)
        target = [e for e in recorder.sent if e.id == board.all_ktxt_target[0].proto.id][-1]
        assert target.text.str_text == "abcdef"[indices[5]] == "f"
        return

    import torch

    inputs, targets = oracle_data(count=12)  # the oracle is right on 9 of them
    shaped = (lambda t: t[None]) if kind == "row" else (lambda t: torch.eye(6)[t])
    given = Batches([(inputs[k : k + 6], shaped(targets[k : k + 6])) for k in (0, 6)])
    model = oracle_model()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    shape = (1, 6) if kind == "row" else (6, 6)
    loader_name = "train_loader" if run == "pytorch_train" else "test_loader"
    expected = f"the targets of {loader_name} (batch 0) must be class indices, one per sample, "
    expected += "from 0 to 5 (the indices of image_table), " if run == "pytorch_inference" else ""
    with pytest.raises(ValueError) as raised:
        if run == "pytorch_inference":
            board.pytorch_inference("cpu", given, None, TABLE, debug_data_index=4)
        else:
            optimizer = torch.optim.SGD(model.parameters(), lr=1.0)
            board.pytorch_train("cpu", given, optimizer, 1, torch.nn.CrossEntropyLoss(), given, None)
    assert str(raised.value) == f"{expected}got an array of shape {shape} {advice}"
    assert recorder.sent == [] and capsys.readouterr().out == ""
    assert torch.equal(model.bias, torch.zeros(6))

    followed = Batches([(batch_inputs, follow(batch_targets)) for batch_inputs, batch_targets in given])
    if run == "pytorch_inference":
        board.pytorch_inference("cpu", followed, None, TABLE, debug_data_index=4)
        shown_targets = [e.text.str_text for e in recorder.sent if e.id == board.all_ktxt_target[0].proto.id]
        assert shown_targets == ["abcdef"[t] for t in targets[4::6]] == ["e", "e"]
    else:
        optimizer = torch.optim.SGD(model.parameters(), lr=0.0)
        board.pytorch_train("cpu", followed, optimizer, 1, torch.nn.CrossEntropyLoss(), followed, None)
        lines = capsys.readouterr().out.splitlines()
        assert "Training set: Average Accuracy: 0.750000" in lines
        assert lines[-2].endswith(", Accuracy: 9/12 (75%)")


class DictBatches:
    """A loader whose batches are dicts, as many datasets yield them."""

    dataset = [0] * 4

    def __iter__(self):
        inputs, targets = oracle_data(count=4)
        yield {"image": inputs, "label": targets}

    def __len__(self) -> int:
        return 1


@pytest.mark.heavy
@pytest.mark.parametrize("run", ["pytorch_inference", "pytorch_test_loss", "pytorch_train"])
def test_dict_batches_are_refused_with_what_a_batch_must_be(offline_ctx, recorder, run):
    import torch

    inputs, targets = oracle_data(count=4)
    model = oracle_model()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    loss = torch.nn.CrossEntropyLoss()
    with pytest.raises(TypeError) as raised:
        if run == "pytorch_inference":
            board.pytorch_inference("cpu", DictBatches(), loss, TABLE)
        elif run == "pytorch_test_loss":
            board.pytorch_test_loss("cpu", DictBatches(), loss)
        else:
            optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
            board.pytorch_train("cpu", DictBatches(), optimizer, 1, loss, loader(inputs, targets, 4), None)
    loader_name = "train_loader" if run == "pytorch_train" else "test_loader"
    assert str(raised.value) == (
        f"{loader_name} must yield batches (inputs, labels), got a dict with keys 'image', 'label'"
    )
    assert recorder.sent == []


@pytest.mark.heavy
def test_pytorch_empty_inputs_are_refused(offline_ctx, recorder):
    import torch

    inputs, targets = oracle_data()
    model = oracle_model()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    empty = loader(inputs[:0], targets[:0], 4)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    train = (optimizer, 1, torch.nn.CrossEntropyLoss())
    with pytest.raises(ValueError, match="train_loader"):
        board.pytorch_train("cpu", empty, *train, loader(inputs, targets, 4), None)
    with pytest.raises(ValueError, match="test_loader"):
        board.pytorch_train("cpu", loader(inputs, targets, 4), *train, empty, None)
    assert torch.equal(model.bias, torch.zeros(6))
    no_batch = loader(inputs, targets, 32, drop_last=True)  # samples, but no batch
    for validation, message in ((empty, "validation samples"), (no_batch, "at least one batch")):
        with pytest.raises(ValueError, match=message):
            board.pytorch_test_loss("cpu", validation, torch.nn.CrossEntropyLoss())
    with pytest.raises(ValueError, match="train_loader"):
        board.pytorch_train("cpu", no_batch, *train, loader(inputs, targets, 4), None)
    assert recorder.sent == []


@pytest.mark.heavy
@pytest.mark.parametrize("model_type", ["classification", "Classification", "CLASSIFICATION"])
def test_model_type_in_any_case_trains(offline_ctx, model_type, capsys):
    import torch

    inputs, targets = oracle_data(count=8)
    model = oracle_model()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        board.pytorch_train(
            "cpu", loader(inputs, targets, 4), torch.optim.SGD(model.parameters(), lr=0.1), 1,
            torch.nn.CrossEntropyLoss(), loader(inputs, targets, 4), None, model_type=model_type,
        )  # fmt: skip
    assert "Training on cpu" in capsys.readouterr().out
    assert not [w for w in caught if "model_type" in str(w.message)]


@pytest.mark.heavy
def test_other_model_types_warn_and_keep_their_results(offline_ctx, recorder, capsys):
    model = oracle_model()
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    with pytest.warns(UserWarning, match="regression"):
        assert board.pytorch_train("cpu", None, None, 3, None, None, None, model_type="regression") is model
    with pytest.warns(UserWarning, match="regression"):
        assert board.keras_training(None, None, None, model_type="regression") is None
    assert capsys.readouterr().out == "" and recorder.sent == []


@pytest.mark.heavy
def test_progress_goes_to_stderr_only(offline_ctx, capsys):
    inputs, targets = oracle_data(count=8)
    board = Trainboard(oracle_model(), offline_ctx, offline_ctx.model())
    assert board.progress is False  # stderr is not a terminal under pytest
    board.progress = True
    board.pytorch_inference("cpu", loader(inputs, targets, 4), None, TABLE)
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.splitlines() == ["batch 1/2", "batch 2/2"]


# -- Keras ----------------------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def keras_setup(tiny_keras_classifier):
    """A tiny tf-keras softmax model of 6 classes and 20 samples of 8x8x1 in 0..255."""
    pytest.importorskip("tensorflow")
    model = tiny_keras_classifier(num_classes=6, input_shape=(None, None, 1))
    model.compile(optimizer="adam", loss="sparse_categorical_crossentropy")
    rng = np.random.default_rng(0)
    data = rng.integers(0, 256, (20, 8, 8, 1)).astype(np.float32)
    return model, data, np.arange(20) % 6


@pytest.mark.heavy
def test_keras_training_one_fit_per_epoch_and_rows_wrap(offline_ctx, recorder, keras_setup, monkeypatch):
    model, data, labels = keras_setup
    fits = []
    monkeypatch.setattr(model, "fit", lambda *args, **kwargs: fits.append(kwargs))
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    assert (
        board.keras_training(data[:2], labels[:2], None, epochs=3, validation_split=0.0, verbose=0) is model
    )
    assert fits == [{"batch_size": 8, "verbose": 0, "validation_split": 0.0, "shuffle": True}] * 3
    assert [e.onnx.model_name for e in recorder.sent] == ["keras_model"] * 3
    shown_rows = [npy(base64.b64encode(e.onnx.np_bytes)) for e in recorder.sent]
    np.testing.assert_array_equal(np.concatenate(shown_rows), data[[0, 1, 0]])


@pytest.mark.heavy
def test_keras_inference_shows_the_debug_sample(ctx, engine, keras_setup, capsys):
    model, data, labels = keras_setup
    board = Trainboard(model, ctx, ctx.model())
    table = {f"digit{k}": k for k in range(6)}
    probabilities = model.predict(data[[3]], verbose=0)[0]
    capsys.readouterr()
    assert board.keras_inference(data, labels, table, debug_data_index=3) is model
    order = np.argsort(probabilities)[::-1]
    best = f"digit{order[0]}"
    assert capsys.readouterr().out == f"This is top prediction {best}\n"

    kmodel_id = board.kmodel.proto.id
    assert [e.id for e in ctx.socket.sent] == [kmodel_id, *frame_order(board), *readout_order(board)]
    scene = engine.dump()
    model_record = scene[kmodel_id]["onnx"]
    assert model_record["model_name"] == "keras_model"
    np.testing.assert_array_equal(npy(model_record["np_bytes"]), data[[3]])
    image = scene[board.all_images[0].proto.id]
    assert xyz(image["transformation"]["scale"]) == (15, 15, 15)
    assert xyz(image["transformation"]["position"]) == (-3, -5.5, -10)
    pixels = npy(image["image"]["np_bytes"])
    assert pixels.dtype == np.float32 and pixels.shape == (8, 8)
    np.testing.assert_array_equal(pixels, data[3, :, :, 0] / np.float32(255))

    texts = readout_texts(scene, board)
    # Softmax outputs are already probabilities: shown as predicted, with ": " between name and value.
    assert [shown(texts[str(k + 1)]) for k in range(5)] == [
        f"digit{c}: {probabilities[c]!s}" for c in order[:5]
    ]
    assert shown(texts["target"]) == "digit3" and shown(texts["bar"]) == "#3"
    assert rounded(xyz(texts["1"]["color"])) == rounded(MATCH if best == "digit3" else MISMATCH)

    board.keras_inference(data, labels, table, debug_data_index=4)
    assert sum(record["type"] == "Panel" for record in engine.dump().values()) == 5  # no second frame


@pytest.mark.heavy
@pytest.mark.parametrize(("target", "colour"), [(None, MATCH), ("other", MISMATCH)])
def test_keras_numeric_class_names_and_the_match_colour(offline_ctx, recorder, keras_setup, target, colour):
    model, data, _ = keras_setup
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    best = int(np.argmax(model.predict(data[[0]], verbose=0)))
    labels = np.array([best if target is None else (best + 1) % 6] * len(data))
    table = {k * 10: k for k in range(6)}  # class k is named by the number 10 k
    board.keras_inference(data, labels, table)
    sent = {e.id: e for e in recorder.sent}
    target_text = sent[board.all_ktxt_target[0].proto.id].text
    assert target_text.WhichOneof("text_types") == "num_text" and target_text.num_text == labels[0] * 10
    first = sent[board.all_ktxt_1[0].proto.id].text
    assert first.str_text.startswith(f"{best * 10}: ")
    assert rounded([first.color.x, first.color.y, first.color.z]) == rounded(colour)


@pytest.mark.heavy
def test_keras_image_scale_follows_the_sample_height(offline_ctx, recorder, keras_setup):
    model, _, labels = keras_setup
    tall = np.full((20, 8, 6, 1), 255, np.float32)
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    board.keras_inference(tall, labels, TABLE)
    image = next(e for e in recorder.sent if e.type == "Image")
    assert rounded([image.transformation["scale"].x]) == (15,)
    assert list(image.image.shape) == [8, 6]


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("scale", "shift"),
    [
        (1.0, 0.0),  # 0..1 as trained on x / 255
        (255.0, 0.0),
        (1.04, -0.02),  # a little off 0..1 (a resize's overshoot): clipped, as the explanation dashboard does
    ],
)
def test_keras_inference_shows_the_picture_on_its_own_scale(offline_ctx, recorder, keras_setup, scale, shift):
    model, data, labels = keras_setup
    given = data / 255 * scale + shift
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    board.keras_inference(given, labels, TABLE, debug_data_index=3)
    image = next(e for e in recorder.sent if e.type == "Image")
    pixels = np.load(io.BytesIO(image.image.np_bytes))
    expected = data[3, :, :, 0] / 255 if scale in (1.0, 255.0) else np.clip(given[3, :, :, 0], 0, 1)
    np.testing.assert_allclose(pixels, expected, rtol=1e-6, atol=1e-7)


@pytest.mark.heavy
@pytest.mark.parametrize("given", ["dataset", "generator"])
def test_keras_training_refuses_what_is_not_arrays_before_training(
    offline_ctx, recorder, keras_setup, monkeypatch, given
):
    import tensorflow as tf

    model, data, labels = keras_setup
    monkeypatch.setattr(model, "fit", lambda *args, **kwargs: pytest.fail("trained on a dataset"))
    samples = {
        "dataset": tf.data.Dataset.from_tensor_slices((data, labels)).batch(4),
        "generator": ((data[[i]], labels[[i]]) for i in range(len(data))),
    }[given]
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    with pytest.raises(TypeError) as raised:
        board.keras_training(samples, None, None)
    assert str(raised.value).startswith("data must be an array (samples on the first axis), got ")
    assert "not a tf.data dataset or a generator" in str(raised.value)
    assert recorder.sent == []


@pytest.mark.heavy
@pytest.mark.parametrize(
    ("table", "index", "message"),
    [
        (TABLE, 20, "debug_data_index"),
        (TABLE, -1, "debug_data_index"),
        ({name: index for index, name in enumerate("abcd")}, 0, "at least 5"),
        ({name: index for index, name in enumerate("abcdefg")}, 0, "one key per model output"),
        (NAMED_BY_INDEX, 0, "image_table must be keyed by class name"),
    ],
)
def test_keras_inference_refusals(offline_ctx, recorder, keras_setup, table, index, message):
    model, data, labels = keras_setup
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    with pytest.raises(ValueError, match=message):
        board.keras_inference(data, labels, table, debug_data_index=index)
    assert recorder.sent == []


@pytest.mark.heavy
@pytest.mark.parametrize("run", ["keras_training", "keras_inference"])
def test_keras_3_models_are_refused_before_anything_is_sent(offline_ctx, recorder, monkeypatch, run):
    import keras

    model = keras.Sequential([keras.Input((8, 8, 1)), keras.layers.Flatten(), keras.layers.Dense(6)])
    monkeypatch.setattr(model, "fit", lambda *args, **kwargs: pytest.fail("trained a Keras 3 model"))
    board = Trainboard(model, offline_ctx, offline_ctx.model())
    data = np.zeros((4, 8, 8, 1), np.float32)
    with pytest.raises(TypeError, match="model must be a tf_keras"):
        getattr(board, run)(data, np.arange(4), TABLE)
    assert recorder.sent == []


# -- example --------------------------------------------------------------------------------------------
@pytest.mark.heavy
def test_train_digits_example_runs_against_the_engine(ctx, engine, capsys):
    path = Path(__file__).resolve().parents[1] / "examples" / "train_digits.py"
    spec = importlib.util.spec_from_file_location("train_digits", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    with_keras = importlib.util.find_spec("tensorflow") is not None

    example.run(ctx)
    scene = engine.dump().values()
    names = {r["onnx"]["model_name"] for r in scene if r["type"] == "Onnx"}
    assert names == ({"digits_cnn", "digits_keras"} if with_keras else {"digits_cnn"})
    bars = [
        r["text"]["str_text"] for r in scene if r.get("text", {}).get("prefix") == "Debugging Model Input"
    ]
    assert bars == ["#3"] * len(names)
    out = capsys.readouterr().out
    assert out.count("Validation set") == 2 and out.count("This is top prediction") == int(with_keras)
