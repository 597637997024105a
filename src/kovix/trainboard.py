"""Training dashboard: trains and evaluates Keras and PyTorch image classifiers while the engine shows the
model, the debug sample and its top-5 read-out in an input-and-output panel on the left third of the window.

PyTorch is imported only inside the PyTorch methods; Keras is reached only through the user's model. The Keras
methods hand the model to ``Model.keras``, which takes functional or Sequential tf-keras models (it reads the
model's ``inputs``), not subclassed ones.
"""

from __future__ import annotations

import numbers
import os
import re
import sys
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from kovix._scores import (
    are_probabilities,
    keras_class_count,
    rank,
    refuse_keras_3,
    stable_softmax,
)

TOP_K = 5
FONT = "roboto-mono"
FONT_BOLD = "roboto-mono-bold"
FIXED_IMAGE_HEIGHT = 120
MATCH_CLR = (0.6, 0.7, 0.24)
MISMATCH_CLR = (0.9, 0.3, 0.3)

# The read-out differs between the two frameworks only in these settings.
_KERAS = {"position": (-3, -5.5, -10), "separator": ": ", "announce": True}
_TORCH = {"position": (-3, -5, -10), "separator": ":", "announce": False}

_LIST_NAMES = (
    "all_panel_io",
    "all_panel_bar",
    "all_panel_input",
    "all_panel_output",
    "all_ktxt_1",
    "all_ktxt_2",
    "all_ktxt_3",
    "all_ktxt_4",
    "all_ktxt_5",
    "all_ktxt_target",
    "all_ktxt_prediction",
    "all_ktxt_output",
    "all_images",
    "all_time_ktxt",
)


# The eleven objects of one IO panel, in the order the factory returns them; the output panel holds the first
# eight, the bar panel time_ktxt and ktxt_input, the input panel kimg.
_READOUT_OBJECTS = (
    "ktxt_1",
    "ktxt_2",
    "ktxt_3",
    "ktxt_4",
    "ktxt_5",
    "ktxt_target",
    "ktxt_prediction",
    "ktxt_output",
    "time_ktxt",
    "kimg",
    "ktxt_input",
)
# The order in which the frame appends them to their lists.
_LIST_ORDER = (*_READOUT_OBJECTS[8:9], *_READOUT_OBJECTS[:8], "ktxt_input", "kimg")


def _rgb(r: int, g: int, b: int) -> tuple[float, float, float]:
    return (r / 255, g / 255, b / 255)


def _stderr_is_terminal() -> bool:
    isatty = getattr(sys.stderr, "isatty", None)
    return bool(isatty and isatty())


def _is_classification(model_type: str) -> bool:
    if model_type.upper() == "CLASSIFICATION":
        return True
    warnings.warn(
        f"model_type {model_type!r} is not a classification type: nothing is trained",
        UserWarning,
        stacklevel=3,
    )
    return False


def _check_image_table(image_table: Mapping) -> list:
    """The class names of `image_table` in index order, once it has passed every check."""
    names = _class_names(image_table)
    if len(image_table) < TOP_K:
        raise ValueError(
            f"image_table must name at least {TOP_K} classes (the read-out shows {TOP_K} ranks), "
            f"got {len(image_table)} keys"
        )
    return names


_NUMERAL = re.compile(r"\s*[+-]?[0-9]+(\.0*)?\s*")


def _as_index(value: Any) -> int | None:
    """`value` as an integer when it writes one: an int, an integral float (3.0, as pandas gives) or a
    numeric string ("3", as a CSV or JSON key gives); None otherwise."""
    if isinstance(value, bool):
        return None
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        number = float(value)
        return int(number) if number.is_integer() else None
    if isinstance(value, str) and _NUMERAL.fullmatch(value):
        return int(value.strip().split(".")[0])
    return None


def _class_names(image_table: Mapping) -> list:
    """The class names of `image_table` in class order: class k is the key at position k.

    A table {name: index} whose values are the indices 0 to n-1 in another order than its keys (one sorted by
    name) names class k by the key whose value is k; the indices may be written as ints, integral floats or
    numeric strings. Any other values are not read.

    Raises:
        TypeError: `image_table` is not a mapping.
        ValueError: it is keyed {index: name}, or its values are the indices 1 to n in another order.
    """
    expected = "image_table must be keyed by class name (for example {'zero': 0, 'one': 1})"
    if not isinstance(image_table, Mapping):
        hint = (
            ": for a list of names such as dataset.classes, pass {name: index for index, name in "
            "enumerate(names)}"
            if isinstance(image_table, list | tuple)
            else ""
        )
        raise TypeError(f"{expected}, got {type(image_table).__name__}{hint}")
    names = list(image_table)
    values = [_as_index(value) for value in image_table.values()]
    # {index: name} would show the indices as the names: int keys, or keys such as "3" (an id-to-label
    # file read by json.load) whose values are names, not indices too.
    named = all(isinstance(value, str) for value in image_table.values())
    if named and (
        all(isinstance(key, numbers.Integral) for key in names)
        or (all(_as_index(key) is not None for key in names) and None in values)
    ):
        raise ValueError(
            f"{expected}, got {{index: name}} pairs: pass {{name: index for index, name in "
            "image_table.items()}"
        )
    if None in values:
        return names
    indices = [value for value in values if value is not None]
    if indices == sorted(indices):
        return names
    if sorted(indices) == list(range(len(indices))):
        for name, index in zip(image_table, indices, strict=True):
            names[index] = name
        return names
    if sorted(indices) == list(range(1, len(indices) + 1)):
        raise ValueError(
            f"image_table holds the indices 1 to {len(indices)} in another order than its keys: class "
            "indices start at 0; pass {name: int(index) - 1 for name, index in image_table.items()}"
        )
    return names


def _label_shape_problem(shape: tuple, samples: int) -> str | None:
    """What is wrong with labels of `shape` for `samples` samples ("got ..."), or None when they are one
    class index per sample or a single column of them (N x 1)."""
    if len(shape) == 1 or (len(shape) == 2 and shape[1] == 1):
        return None
    got = f"got an array of shape {tuple(shape)}"
    if len(shape) == 2 and shape[0] == 1 and samples != 1:
        # One row of labels, not one-hot: its argmax would be a single label.
        return f"{got} (a single row of labels: pass the row itself, labels[0])"
    if len(shape) == 2:
        return f"{got} (one-hot labels: pass their argmax along axis 1)"
    return got


def _check_labels(what: str, labels: Any, classes: int, samples: int) -> np.ndarray:
    """`labels` as one class index per sample; a single column (N x 1, as keras.datasets gives them) is
    read as the indices.

    Raises:
        ValueError: naming `what` and what the labels must be.
    """
    labels = np.asarray(labels)
    got = _label_shape_problem(labels.shape, samples)
    if got is None:
        labels = labels.reshape(-1)
        if labels.size and not np.issubdtype(labels.dtype, np.integer):
            got = f"got {labels.dtype} values"
        elif labels.size and not (0 <= labels.min() and labels.max() < classes):
            got = f"got values from {labels.min()} to {labels.max()}"
        else:
            return labels
    raise ValueError(
        f"{what} must be class indices, one per sample, from 0 to {classes - 1} (the indices of "
        f"image_table), {got}"
    )


def _target_indices(loader: str, batch_idx: int, target: Any, samples: int) -> Any:
    """The targets of one training or validation batch as one class index per sample (a column read as
    the indices), for the loss and the accuracy alike.

    Raises:
        ValueError: targets of another shape (one-hot ones, a row), naming the batch.
    """
    got = _label_shape_problem(tuple(target.shape), samples)
    if got is not None:
        raise ValueError(
            f"the targets of {loader} (batch {batch_idx}) must be class indices, one per sample, {got}"
        )
    return target.reshape(-1) if target.dim() == 2 else target


def _split_batch(loader: str, batch: Any) -> tuple[Any, Any]:
    """(inputs, labels) of one batch of the loader named `loader`.

    Raises:
        TypeError: the batch is not a tuple or list (a dict, say).
        ValueError: it holds other than two items.
    """
    expected = f"{loader} must yield batches (inputs, labels)"
    if isinstance(batch, tuple | list):
        if len(batch) == 2:
            return batch[0], batch[1]
        raise ValueError(f"{expected}, got a {type(batch).__name__} of {len(batch)} items")
    got = (
        "a dict with keys " + ", ".join(map(repr, batch))
        if isinstance(batch, Mapping)
        else type(batch).__name__
    )
    raise TypeError(f"{expected}, got {got}")


def _check_class_count(image_table: Mapping, classes: int) -> None:
    if len(image_table) < classes:
        raise ValueError(
            f"image_table must name every class the model scores ({classes}), got {len(image_table)} keys"
        )


class Metric:
    """Base of the dashboard: makes the read-out objects of one IO panel."""

    kcontext: Any  # the engine context, set by the dashboard

    def __init__(self) -> None:
        os.environ["TF_KERAS"] = "1"
        super().__init__()

    def _metric_initialization(self) -> tuple:
        """The ten texts and the image of one IO panel, set up, neither placed nor sent.

        Order: ktxt_1 .. ktxt_5, ktxt_target, ktxt_prediction, ktxt_output, time_ktxt, kimg, ktxt_input.
        """
        font_size = 0.18
        top_clr = _rgb(150, 180, 60)
        other_clr = _rgb(120, 110, 100)
        target_clr = _rgb(130, 130, 80)
        title_clr = _rgb(90, 90, 100)
        filepath_clr = _rgb(50, 50, 60)
        gradient = (_rgb(140, 140, 144), _rgb(180, 180, 190), _rgb(180, 180, 190))
        ctx = self.kcontext

        def line(x: float, y: float, font: str, color: tuple) -> Any:
            return ctx.text("").position(x, y, 4).font(font).font_size(font_size).color(color)

        ranked = [line(-3.5, 1.5, FONT_BOLD, top_clr)]
        ranked += [line(-3.5, y, FONT, other_clr) for y in (1.0, 0.5, 0.0, -0.5)]
        ktxt_target = line(2, 1.5, FONT_BOLD, target_clr)
        ktxt_prediction = line(-3.5, 2, FONT_BOLD, title_clr)
        ktxt_output = line(2, 2, FONT_BOLD, title_clr)
        time_ktxt = (
            ctx.text()
            .position(-7.5, 0, 9)
            .font(FONT)
            .font_size(font_size)
            .gradient(color_list=gradient)
            .prefix("Debugging Model Input")
            .postfix("")
            .precision(5)
        )
        ktxt_input = (
            ctx.text()
            .position(7.5, 0, 9)
            .align("right")
            .font(FONT)
            .font_size(font_size)
            .color(filepath_clr)
            .prefix("#")
        )
        kimg = ctx.image()
        return (*ranked, ktxt_target, ktxt_prediction, ktxt_output, time_ktxt, kimg, ktxt_input)


class Trainboard(Metric):
    """Trains and evaluates a classifier while the engine shows its debug sample and top-5 read-out.

    ``progress`` (on when standard error is a terminal) writes epoch and batch progress to standard error.
    """

    # The read-out objects of the IO panels, one list per kind, made by _initialize and _generate_io_panels.
    all_panel_io: list[Any]
    all_panel_bar: list[Any]
    all_panel_input: list[Any]
    all_panel_output: list[Any]
    all_ktxt_1: list[Any]
    all_ktxt_2: list[Any]
    all_ktxt_3: list[Any]
    all_ktxt_4: list[Any]
    all_ktxt_5: list[Any]
    all_ktxt_target: list[Any]
    all_ktxt_prediction: list[Any]
    all_ktxt_output: list[Any]
    all_images: list[Any]
    all_time_ktxt: list[Any]
    all_ktxt_input: list[Any]

    def __init__(self, model: Any, kcontext: Any, kmodel: Any) -> None:
        # Metric.__init__ is deliberately not run: a dashboard leaves TF_KERAS as it was.
        self.model = model
        self.kcontext = kcontext
        self.kmodel = kmodel
        self.progress = _stderr_is_terminal()
        self._initialize()

    def _initialize(self) -> None:
        for name in _LIST_NAMES:
            setattr(self, name, [])
        previous = getattr(self, "super_panel", None)
        if previous is not None:
            previous.delete()
        self.super_panel = self.kcontext.panel(
            "super_panel", width=0.33, height=1.0, screen_x=0.0, screen_y=0, has_border=False
        ).remove_background()
        self.panels_were_created = False

    # -- class scores -----------------------------------------------------------------------------
    def image_map(self, classes: Sequence, image_table: Mapping, N: int = 1) -> list:
        """Names of the first ``N`` class indices: class k is the key at position k of ``image_table``,
        whose values are not read, except in a table {name: index} that lists the indices 0 to n-1 in
        another order (one sorted by name; ints, integral floats or numeric strings): there class k is the
        key whose value is k.

        Raises:
            TypeError: ``image_table`` is not a mapping (a list of names).
            ValueError: it is keyed {index: name} (ints, integral floats or numeric strings), or its values
                are the indices 1 to n in another order than its keys.
        """
        names = _class_names(image_table)
        return [names[classes[i]] for i in range(N)]

    def softmax(self, x: np.ndarray) -> np.ndarray:
        """Probabilities over every element of ``x`` together, flattened to one dimension."""
        return stable_softmax(np.ravel(x))

    def postprocess(self, scores: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(class indices, probabilities), most probable first; scores that already are
        probabilities are ranked as they are."""
        prob = np.ravel(scores) if are_probabilities(scores) else self.softmax(scores)
        return rank(np.squeeze(prob))

    # -- frame ------------------------------------------------------------------------------------
    def _panel_initialization(self) -> tuple:
        """Bar, input and output panel of one IO panel, set up, neither placed nor sent."""
        ctx = self.kcontext
        bar = (
            ctx.panel("bar", width=1.0, height=0.175, screen_x=0.0, screen_y=0.825, navigation="")
            .set_background_color(rgb=(0.07, 0.07, 0.1))
            .set_border_alpha(0.1)
            .border(0)
        )
        panel_input = (
            ctx.panel("input", width=0.45, height=0.825, screen_x=0.0, navigation="")
            .set_background_color(rgb=(0.02, 0.02, 0.03))
            .set_border_alpha(0.2)
            .border(0)
        )
        panel_output = (
            ctx.panel("output", width=0.55, height=0.825, screen_x=0.45, navigation="")
            .set_background_color(rgb=(0.025, 0.02, 0.025))
            .set_border_alpha(0.2)
            .set_camera(position=(0, 0.75, 8.1), aim=(0, 0.75, 0))
            .border(0)
        )
        return bar, panel_input, panel_output

    def _delete_io_panels(self) -> None:
        """Remove the frame from the engine (one removal of the super panel) and start an empty one."""
        self._initialize()

    def _generate_io_panels(self, panel_count: int, panel_height: float = 0.2) -> None:
        """Send the super panel and a column of ``panel_count`` IO panels stacked down from its top."""
        self.super_panel.update()
        for name in (*_LIST_NAMES, "all_ktxt_input"):
            setattr(self, name, [])
        panel_pos_y = 1.0
        for _ in range(panel_count):
            panel_pos_y -= panel_height
            panel_io = (
                self.kcontext.panel(
                    "io_panel", width=1, height=panel_height, screen_y=panel_pos_y, has_border=False
                )
                .remove_background()
                .send_to(self.super_panel)
                .update()
            )
            bar, panel_input, panel_output = self._panel_initialization()
            for sub in (bar, panel_input, panel_output):
                sub.send_to(panel_io).update()
            self.all_panel_io.append(panel_io)
            self.all_panel_bar.append(bar)
            self.all_panel_input.append(panel_input)
            self.all_panel_output.append(panel_output)

            made = dict(zip(_READOUT_OBJECTS, self._metric_initialization(), strict=True))
            for name in _LIST_ORDER:
                getattr(self, "all_images" if name == "kimg" else f"all_{name}").append(made[name])
            made["kimg"].send_to(panel_input)
            for name in _READOUT_OBJECTS[:8]:
                made[name].send_to(panel_output)
            made["time_ktxt"].send_to(bar)
            made["ktxt_input"].send_to(bar)

    # -- read-out ---------------------------------------------------------------------------------
    def _show_prediction(
        self,
        variant: dict,
        image: np.ndarray,
        img_height: int,
        top_k: Sequence,
        top_k_prob: Sequence,
        target: Sequence,
        debug_data_index: int,
    ) -> None:
        """Fill and send IO panel 0: the image, five ranked lines, the target and the debug index."""
        if not self.panels_were_created:
            self._generate_io_panels(panel_count=1, panel_height=0.2)
            self.panels_were_created = True
        img_scl = FIXED_IMAGE_HEIGHT / img_height
        self.all_images[0].scale(img_scl, img_scl, img_scl).position(*variant["position"]).update(data=image)

        top_prediction = str(top_k[0][0])
        if variant["announce"]:
            print("This is top prediction " + top_prediction)
        expected_target = target[0]
        top_clr = MATCH_CLR if top_prediction == str(expected_target) else MISMATCH_CLR

        def ranked(k: int) -> str:
            return str(top_k[k][0]) + variant["separator"] + str(top_k_prob[k])

        self.all_ktxt_prediction[0].text("PREDICTED").update()
        self.all_ktxt_1[0].text(ranked(0)).color(top_clr).update()
        for k, ktxt in enumerate((self.all_ktxt_2, self.all_ktxt_3, self.all_ktxt_4, self.all_ktxt_5), 1):
            ktxt[0].text(ranked(k)).update()
        self.all_ktxt_output[0].text("TARGET").update()
        self.all_ktxt_target[0].text(expected_target).update()
        self.all_time_ktxt[0].text(f"#{debug_data_index}").update()

    def _progress(self, text: str) -> None:
        if self.progress:
            print(text, file=sys.stderr, flush=True)

    # -- Keras ------------------------------------------------------------------------------------
    def keras_training(
        self,
        data: np.ndarray,
        data_id: Any,
        classes: Any,
        model_type: str = "classification",
        model_name: str = "keras_model",
        validation_split: float = 0.2,
        batch_size: int = 8,
        epochs: int = 1,
        verbose: int = 1,
    ) -> Any:
        """Fit one epoch at a time; after each, send the model with training row ``i % len(data)``.

        Raises:
            TypeError: a Keras 3 model, or ``data`` or ``data_id`` that is not an array (a tf.data dataset,
                a generator), before any training.
        """
        if not _is_classification(model_type):
            return None
        refuse_keras_3(self.model)
        for name, value in (("data", data), ("data_id", data_id)):
            if not isinstance(value, np.ndarray | list | tuple):
                raise TypeError(
                    f"{name} must be an array (samples on the first axis), got {type(value).__name__}: "
                    "keras_training takes arrays of samples and labels, not a tf.data dataset or a generator"
                )
        for i in range(epochs):
            self._progress(f"epoch {i + 1}/{epochs}")
            self.model.fit(
                data,
                data_id,
                batch_size=batch_size,
                verbose=verbose,
                validation_split=validation_split,
                shuffle=True,
            )
            self.kmodel.keras(self.model, name=model_name).inputs(data[[i % len(data)]]).update()
        return self.model

    def keras_inference(
        self,
        test_data: np.ndarray,
        test_data_id: Sequence[int],
        image_table: Mapping,
        model_name: str = "keras_model",
        verbose: int = 1,
        debug_data_index: int = 0,
    ) -> Any:
        """Send the model with test row ``debug_data_index``, predict it and show its ranking.

        Test data in [0, 1], or a little off it as the explanation dashboard takes it, is shown clipped
        into [0, 1], other data divided by 255.

        ``test_data_id`` holds one class index per row, or one column of them (N x 1).

        Raises:
            TypeError: a Keras 3 model; an ``image_table`` that is not a mapping.
            ValueError: a ``debug_data_index`` that names no row; an ``image_table`` of fewer than five
                classes, keyed {index: name}, or not holding one key per model output; ``test_data_id``
                that is not one class index per row (one-hot labels, indices past the classes).
        """
        from kovix.explainboard import near_unit

        refuse_keras_3(self.model)
        count = len(test_data)
        if not 0 <= debug_data_index < count:
            raise ValueError(
                f"debug_data_index must be a row of test_data (0..{count - 1}), got {debug_data_index}"
            )
        names = _check_image_table(image_table)
        labels = _check_labels("test_data_id", test_data_id, len(image_table), count)
        outputs = keras_class_count(self.model)
        if outputs is not None and outputs != len(image_table):
            raise ValueError(
                f"image_table must hold one key per model output ({outputs}), got {len(image_table)} keys"
            )

        i = debug_data_index
        batch = test_data[[i]]
        self.kmodel.keras(self.model, name=model_name).inputs(batch).update()
        classes, probs = self.postprocess(self.model.predict(batch, verbose=0))
        target_output_list = [[names[labels[i]]]]
        top_k = [[names[classes[j]]] for j in range(len(image_table))]
        top_k_prob = [probs[j] for j in range(len(image_table))]

        image = np.squeeze(test_data[[i]]).astype(np.float32)
        if test_data.size and near_unit(float(np.min(test_data)), float(np.max(test_data))):
            image = np.clip(image, 0, 1)
        else:
            image = image / 255.0
        self._show_prediction(
            _KERAS, image, test_data.shape[1], top_k, top_k_prob, target_output_list[0], debug_data_index
        )
        return self.model

    # -- PyTorch ----------------------------------------------------------------------------------
    def pytorch_train(
        self,
        device: Any,
        train_loader: Any,
        optimizer: Any,
        epochs: int,
        loss_criteria: Any,
        test_loader: Any,
        classes: Any,
        model_name: str = "pytorch_model",
        model_type: str = "classification",
        opset_version: int = 12,
    ) -> Any:
        """Train ``epochs`` passes; after each, validate and send the model with a last-batch sample.

        Targets are one class index per sample or one column of them (N x 1), which the loss and the
        accuracy take as one index per sample.

        Raises:
            TypeError: a loader batch that is not a tuple or list (inputs, targets) (a dict, say).
            ValueError: targets of another shape (one-hot ones, a row), before that batch is trained.
        """
        import torch

        if not _is_classification(model_type) or epochs < 1:
            return self.model
        if len(train_loader.dataset) == 0 or _known_empty(train_loader):
            raise ValueError("train_loader must yield at least one batch, got an empty loader")
        if len(test_loader.dataset) == 0:
            raise ValueError("test_loader must hold validation samples, got an empty dataset")

        model = self.model
        for k in range(1, epochs + 1):
            self._progress(f"epoch {k}/{epochs}")
            model.train()
            train_loss: float = 0
            running_corrects: float = 0
            seen = 0
            batch_idx = -1
            for batch_idx, batch in enumerate(train_loader):
                inputs, targets = _split_batch("train_loader", batch)
                targets = _target_indices("train_loader", batch_idx, targets, inputs.shape[0])
                data, target = inputs.to(device), targets.to(device)
                seen += len(target)
                optimizer.zero_grad()
                output = model(data)
                loss = loss_criteria(output, target)
                train_loss += loss.item()
                loss.backward()
                optimizer.step()
                predicted = torch.max(output.data, 1)[1]
                running_corrects += torch.sum(target.data == predicted).item()
                print(f"\tTraining batch {batch_idx + 1} Loss: {loss.item():.6f}")
            if batch_idx < 0:
                raise ValueError("train_loader must yield at least one batch, got an empty loader")
            avg_loss = train_loss / (batch_idx + 1)
            train_acc = running_corrects / seen
            print(f"Training set: Average loss: {avg_loss:.6f}")
            print(f"Training set: Average Accuracy: {train_acc:.6f}")
            print(f"Training on {device}")

            self.pytorch_test_loss(device, test_loader, loss_criteria)
            n = data.shape[0]
            self.kmodel.torch(
                model, inputs=data[[1 % n]], name=model_name, opset_version=opset_version
            ).inputs(data[[k % n]].cpu().numpy()).update()
        return model

    def pytorch_test_loss(self, device: Any, test_loader: Any, loss_criteria: Any) -> tuple[float, float]:
        """Average batch loss and accuracy over ``test_loader``; prints the validation line.

        The accuracy counts the samples the loader yields (a sampler's subset, not the whole dataset).
        Targets are read as in ``pytorch_train``.

        Raises:
            TypeError: a batch that is not a tuple or list (inputs, targets) (a dict, say).
            ValueError: targets of another shape (one-hot ones, a row).
        """
        import torch

        size = len(test_loader.dataset)
        if size == 0:
            raise ValueError("test_loader must hold validation samples, got an empty dataset")
        model = self.model
        model.eval()
        test_loss: float = 0
        correct: float = 0
        seen = 0
        with torch.no_grad():
            batch_count = 0
            for batch in test_loader:
                inputs, target = _split_batch("test_loader", batch)
                target = _target_indices("test_loader", batch_count, target, inputs.shape[0])
                batch_count += 1
                inputs, target = inputs.to(device), target.to(device)
                seen += len(target)
                output = model(inputs)
                test_loss += loss_criteria(output, target).item()
                predicted = torch.max(output.data, 1)[1]
                correct += torch.sum(target == predicted).item()
        if batch_count == 0:
            raise ValueError("test_loader must yield at least one batch, got none")
        avg_loss = test_loss / batch_count
        test_acc = correct / seen
        percent = 100.0 * correct / seen
        print(f"Validation set: Average loss: {avg_loss:.6f}, Accuracy: {correct}/{seen} ({percent:.0f}%)\n")
        return avg_loss, test_acc

    def pytorch_inference(
        self,
        device: Any,
        test_loader: Any,
        loss_criteria: Any,
        image_table: Mapping,
        model_name: str = "pytorch_model",
        debug_data_index: int = 0,
        opset_version: int = 12,
    ) -> Any:
        """Rank every sample one at a time; after each batch show its sample ``debug_data_index``.

        Scores that already are probabilities (a model ending in softmax) are ranked as they are. Each
        batch is (inputs, targets), the targets one class index per sample or one column of them.

        Raises:
            TypeError: an ``image_table`` that is not a mapping; a batch that is not a tuple or list (a
                dict).
            ValueError: an ``image_table`` of fewer than five classes, keyed {index: name}, or naming fewer
                classes than the model scores (checked at the first sample, before anything is sent); a
                model of fewer than five classes; a batch whose targets are not class indices of the table
                (one-hot ones, a row; before that batch sends anything); a batch of other than two items; an
                empty ``test_loader``; a ``debug_data_index`` that names a sample of no batch.
        """
        import torch
        import torch.nn.functional as F

        names = _check_image_table(image_table)
        model = self.model
        model.eval()
        batch_total = len(test_loader) if hasattr(test_loader, "__len__") else "?"
        shown = False
        classes_checked = False
        with torch.no_grad():
            for i, batch in enumerate(test_loader):
                batch_inputs, batch_target = _split_batch("test_loader", batch)
                self._progress(f"batch {i + 1}/{batch_total}")
                inputs = batch_inputs.to(device)
                labels = _check_labels(
                    f"the targets of test_loader (batch {i})",
                    batch_target.cpu().numpy(),
                    len(image_table),
                    batch_inputs.shape[0],
                )
                n = inputs.shape[0]
                if i == 0 and not os.path.exists(model_name):
                    self.kmodel.torch(model, inputs=inputs[[0]], name=model_name, opset_version=opset_version)
                debug_pos = debug_data_index % n if -n <= debug_data_index < n else None

                all_top_k = []
                all_top_k_prob = []
                target_output_list = []
                for pos in range(n):
                    scores = model(inputs[[pos]])
                    if not classes_checked:
                        if scores.shape[-1] < TOP_K:
                            raise ValueError(
                                f"model must score at least {TOP_K} classes (the read-out shows {TOP_K} "
                                f"ranks), got {scores.shape[-1]}"
                            )
                        _check_class_count(image_table, scores.shape[-1])
                        classes_checked = True
                    host = scores.cpu().numpy()
                    if are_probabilities(host):
                        probabilities = host
                    else:
                        probabilities = F.softmax(scores, dim=1).cpu().numpy()
                    if pos == debug_pos:
                        self.kmodel.inputs(inputs[[pos]].cpu().numpy()).update()
                    class_label, class_prob = rank(probabilities.squeeze())
                    target_output_list.append([names[labels[pos]]])
                    all_top_k.append([[names[class_label[e]]] for e in range(TOP_K)])
                    all_top_k_prob.append([class_prob[e] for e in range(TOP_K)])

                if debug_pos is None:
                    continue
                image = inputs[debug_pos].cpu().numpy().transpose(1, 2, 0)
                self._show_prediction(
                    _TORCH,
                    image,
                    inputs.shape[2],
                    all_top_k[debug_pos],
                    all_top_k_prob[debug_pos],
                    target_output_list[debug_pos],
                    debug_data_index,
                )
                shown = True
        if not classes_checked:
            raise ValueError("test_loader must yield at least one batch, got an empty loader")
        if not shown:
            raise ValueError(f"debug_data_index {debug_data_index} names a sample of no batch of test_loader")
        return model


def _known_empty(loader: Any) -> bool:
    try:
        return len(loader) == 0
    except TypeError:
        return False
