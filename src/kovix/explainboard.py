"""Explainability dashboard: an image classifier's prediction on one image and the maps that explain it."""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Callable, Collection, Iterable, Mapping, Sequence
from types import SimpleNamespace
from typing import Any

import numpy as np
from PIL import Image

import kovix.context as kvx
from kovix._scores import (
    are_probabilities,
    keras_class_count,
    keras_input_channels,
    rank,
    refuse_keras_3,
    showable_name,
    stable_softmax,
)
from kovix.render._args import strict

# The explanation names each request knows: its default list first, then the ones it runs only on request.
TORCH_ALGORITHMS = ("vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam", "img_gen", "inv_rep")
KERAS_ALGORITHMS = ("vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam", "ggcam", "visbp")
TORCH_DEFAULT = TORCH_ALGORITHMS[:7]
KERAS_DEFAULT = KERAS_ALGORITHMS[:9]


class Explainboard:
    """A column of panels (input, top predictions, explanation grid, per-layer strip) and a status banner.

    `explain_torch` and `explain_keras` run the classifier on one image, send it to the engine as an
    ONNX model and fill the panels. Frameworks load only inside the methods that use them.
    """

    def __init__(self, model: Any, kcontext: Any) -> None:
        self.model = model
        if kcontext is None:
            kcontext = kvx.Context().launch()
        self.kcontext = kcontext
        self.scale_factor = 60
        self.topk_list: list[tuple[Any, Any]] = []
        self.images: dict[Any, Any] = {}
        self.layer_list: list[str] = []

        def title(text: str, font: str, size: float, x: float, y: float) -> Any:
            color = (163 / 255, 162 / 255, 172 / 255)
            return (
                kcontext.text(text).font(font).font_size(size).billboard(True).color(color).position(x, y, 0)
            )

        self.xai_panel = (
            kcontext.panel("xai_panel", 0.3, 1.0, 0.0, 0.0, navigation="", has_border=False)
            .set_background_color((10 / 255, 10 / 255, 20 / 255))
            .set_background_alpha(1)
            .update()
        )
        self.kmodel = kcontext.model()

        self.org_img_panel = (
            kcontext.panel("org_img_panel", 0.5, 0.35, 0, 0.65, navigation="")
            .set_camera(position=(0.5, -0.7, 11), aim=(0.5, -0.7, 0))
            .remove_background()
            .border(3)
            .set_border_alpha(0.05)
            .send_to(self.xai_panel)
            .update()
        )
        self.ktxt_org_title = title("Input Image", "roboto-mono", 0.3, -2.72, 3.09).align("left")
        self.ktxt_org_label = title("Label: ", "roboto-mono-bold", 0.25, -2.67, 2.51).align("left")
        self.org_img_panel.add_kobj(self.ktxt_org_title)
        self.org_img_panel.add_kobj(self.ktxt_org_label)
        self.org_input_image = kcontext.image().position(-2.7, -3.9, 0)
        self.org_img_panel.add_kobj(self.org_input_image)
        self.ktxt_org_title.update()
        self.ktxt_org_label.update()

        self.topk_panel = (
            kcontext.panel("topk_panel", 0.5, 0.35, 0.5, 0.65, navigation="")
            .remove_background()
            .border(3)
            .set_border_alpha(0.05)
            .send_to(self.xai_panel)
            .set_camera(position=(0.5, -1.1, 12), aim=(0.5, -1.1, 0))
            .update()
        )
        self._set_topk()
        topk_title = title("Top Predictions", "roboto-mono", 0.3, -2.3, 3)
        self.topk_panel.add_kobj(topk_title)
        topk_title.update()

        self.explain_panel = (
            kcontext.panel("explain_panel", 1.0, 0.525, 0.0, 0.125, navigation="2d")
            .set_camera((2.5, -2.3, 127))
            .set_background_alpha(0)
            .border(3)
            .set_border_alpha(0.05)
            .send_to(self.xai_panel)
            .update()
        )
        explain_title = title("Model Explainability", "roboto-mono", 0.3, -2.8, 3.1)
        self.explain_panel.add_kobj(explain_title)
        explain_title.update()

        self.radio_panel = (
            kcontext.panel("radio_panel", 1.0, 0.125, 0.0, 0.0, navigation="")
            .remove_background()
            .border(3)
            .set_border_alpha(0.05)
            .set_camera((2.26, -3.22, 12.32))
            .send_to(self.xai_panel)
            .update()
        )
        node_title = title("Node Explainability (In-graph Visualization)", "roboto-mono", 1, -20, 0)
        node_title.send_to(self.radio_panel).chars_per_line(50).update()
        kcontext.load(
            "forms/components/xai_radio_buttons.kvx",
            self.radio_panel,
            parse_api_tags=False,
            resolve_absolute_path=False,
        )

        self._delete_notification_panel()
        self._set_notification_message("Initializing Explainboard...")

    def set_model(self, model: Any) -> None:
        """Explain `model` from the next request on (nothing is sent now)."""
        self.model = model

    def set_algorithms(self, algorithms: list[str]) -> None:
        """Keep a list of explanation names in `algorithms`; the requests do not read it, they take their
        own `algorithms` argument: ``board.explain_torch(img, algorithms=board.algorithms)``.

        Torch requests know "vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam", "img_gen" and "inv_rep";
        Keras requests know "vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam", "ggcam" and "visbp" (guided
        backpropagation is "gbp" for Torch, "gb" for Keras). `explain_torch` and `explain_keras` say what each
        computes.

        Raises:
            ValueError: a name that neither framework knows (the message lists the valid ones).
        """
        _check_algorithms(algorithms, {"Torch": TORCH_ALGORITHMS, "Keras": KERAS_ALGORITHMS})
        self.algorithms = algorithms

    def normalize(self, x: Any) -> Any:
        """`x` rescaled to [0, 1]: its smallest element becomes 0, its largest 1; a flat `x` gives zeros."""
        smallest = x.min()
        span = x.max() - smallest
        if span == 0:
            return (x - smallest) * 0.0
        return (x - smallest) / span

    # -- top-k read-out ---------------------------------------------------
    def _set_topk(self, k: int = 5) -> None:
        """Make and send k empty rows (probability text, class-name text) in the top-predictions panel."""

        def row_text(x: float, y: float) -> Any:
            return (
                self.kcontext.text("")
                .font("roboto-mono")
                .font_size(0.3)
                .billboard(True)
                .color((0, 1, 0))
                .position(x, y, 0)
            )

        self.topk_list = []
        y: float = 2
        for _ in range(k):
            kprob_txt = row_text(-3, y)
            kclass_txt = row_text(-1, y)
            y -= 1.2
            self.topk_panel.add_kobj(kprob_txt)
            self.topk_panel.add_kobj(kclass_txt)
            kprob_txt.update()
            kclass_txt.update()
            self.topk_list.append((kprob_txt, kclass_txt))

    def softmax(self, x: np.ndarray) -> np.ndarray:
        """Row-wise softmax of a samples x classes array (the row maximum is subtracted first)."""
        return stable_softmax(x, axis=1)

    def _topk(self, outputs: np.ndarray, class_dict: Any, label_class: Any) -> None:
        """Write the best classes of row 0 of `outputs` into the rows, the labelled class highlighted."""
        np.sum(outputs, axis=1)  # a single row without a batch axis is refused as before
        # Row 0 decides; scores that sum to 1 but go negative are no distribution.
        if not are_probabilities(outputs[0]):
            outputs = self.softmax(outputs)
        probabilities = outputs[0]
        order = rank(probabilities)[0][: len(self.topk_list)]
        for r, (kprob_txt, kclass_txt) in enumerate(self.topk_list):
            if r >= len(order):
                # More rows than classes: the row is emptied.
                for ktxt in (kprob_txt, kclass_txt):
                    ktxt.color((0, 0.8, 0.2)).text("").update()
                continue
            idx = order[r]
            try:
                class_name = class_dict[idx]
            except Exception:  # any failed lookup falls back to the class number
                class_name = f"Class {idx}"
            probability = str(np.round(probabilities[idx], 3))
            color = (0.8, 0.1, 0.3) if label_class is not None and idx == label_class else (0, 0.8, 0.2)
            kprob_txt.color(color)
            kclass_txt.color(color)
            kprob_txt.text(probability).update()
            kclass_txt.text(class_name).update()

    # -- explanation blocks and grid --------------------------------------
    def _build_block(self, propname: str, image: Any, text: str = "", scale: float = 0.11) -> None:
        """Make block `propname` (image and caption in the explanation panel) or refresh it; send nothing."""
        if hasattr(self, propname):
            getattr(self, propname).data(image)
            getattr(self, propname + "_txt").text(text)
            return
        kimage = self.kcontext.image(image).scale(scale, scale, scale).position(8, -6, 0)
        ktxt = (
            self.kcontext.text(text)
            .font("roboto-mono")
            .font_size(0.25)
            .billboard(True)
            .color((0.7, 0.7, 0.75))
            .chars_per_line(50)
        )
        setattr(self, propname, kimage)
        setattr(self, propname + "_txt", ktxt)
        self.explain_panel.add_kobj(ktxt)
        self.explain_panel.add_kobj(kimage)
        self.images[ktxt] = kimage

    def _compute_xai_keras(
        self,
        prep_img: np.ndarray,
        algorithms: Collection[str],
        target_class: Any,
        layer_list: Sequence[str] | None = None,
        loss_fn: Callable | None = None,
        postprocess_fn: Callable | None = None,
    ) -> None:
        """Run the requested Keras explanations in their fixed order; show maps as blocks or on the model."""
        import os

        os.environ["TF_KERAS"] = "1"
        import tensorflow  # noqa: F401

        from kovix.explain.keras import (
            keras_gradcam,
            keras_gradximage,
            keras_guided_backprop,
            keras_guided_gradcam,
            keras_integrated_grad,
            keras_occlusion_sensitivity,
            keras_smoothgrad,
            keras_vanilla_backprop,
            keras_visual_back_prop,
            lime_keras,
        )

        new_scale = self.scale_factor / prep_img.shape[2] * 0.45
        selection = self.layer_list if layer_list is None else layer_list
        common = {"img": prep_img, "result_dir": "test", "out_class": target_class}

        if "vbp" in algorithms:
            print("Building vanilla backprop..")
            result = keras_vanilla_backprop(model=self.model, **common, loss=loss_fn)
            self._build_block("vbp", self.normalize(result), "Vanilla Backprop", new_scale)
        if "visbp" in algorithms:
            print("Building smoothed visual backprop..")
            result = keras_visual_back_prop(model=self.model, x=prep_img, result_dir="test", smoothing=False)
            self._build_block("visbp", self.normalize(result), "Visual Backprop", new_scale)
        if "ig" in algorithms:
            print("Building integrated gradients..")
            result = keras_integrated_grad(model=self.model, **common, loss=loss_fn)
            self._build_block("ig", self.normalize(result), "Integrated Gradients", new_scale)
        if "sg" in algorithms:
            print("Building smoothed gradients..")
            result = keras_smoothgrad(model=self.model, **common, loss=loss_fn)
            self._build_block("sg", self.normalize(result), "SmoothGrad", new_scale)
        if "gxi" in algorithms:
            print("Building grad x image..")
            result = keras_gradximage(model=self.model, **common, use_guided_grads=False, loss=loss_fn)
            self._build_block("gxi", self.normalize(result), "Grad x Image", new_scale)
        if "os" in algorithms:
            print("Building occlusion sensitivity..")
            result = keras_occlusion_sensitivity(model=self.model, **common, postprocess_fn=postprocess_fn)
            self._build_block("os", self.normalize(result), "Occlusion Sensitivity", new_scale)
        if "lime" in algorithms:
            print("Building LIME..")
            explained, _mask = lime_keras(
                model=_lime_classifier(self.model, prep_img.shape[1:]),
                img_path=prep_img.astype(np.uint8),
                result_dir="test",
                visualize=True,
            )
            self._build_block("lime", explained, "LIME", new_scale)
        if "gb" in algorithms:
            print("Building guided backprop..")
            result = keras_guided_backprop(model=self.model, **common, loss=loss_fn)
            self._build_block("gb", self.normalize(result), "Guided Backprop", new_scale)
        if "gcam" in algorithms:
            print("Building gradcam..")
            result = keras_gradcam(model=self.model, **common, loss=loss_fn)
            self.kmodel.xai_previews(dict(zip(selection, result, strict=False)), "gradcam")
            self.kmodel.update()
        if "ggcam" in algorithms:
            print("Building guided gradcam..")
            result = keras_guided_gradcam(model=self.model, **common, loss=loss_fn)
            self.kmodel.xai_previews(dict(zip(selection, result, strict=False)), "guided_gradcam")
            self.kmodel.update()

    def _compute_xai_torch(
        self,
        prep_img: Any,
        algorithms: Collection[str],
        target_class: int | None = None,
        class_name: str | None = None,
        original_image: Any = None,
        mean: Sequence[float] | None = None,
        std: Sequence[float] | None = None,
        viz_class: int | None = None,
        regularize: bool = True,
        smooth: bool = False,
    ) -> None:
        """Run the requested Torch explanations in their fixed order; show maps as blocks or on the model."""
        from kovix.explain.torch import (
            gradcam,
            guided_backprop,
            guided_gradcam,
            image_generation,
            image_lime,
            integrated_gradients,
            inverted_representation,
            vanilla_backprop,
        )

        new_scale = self.scale_factor / prep_img.shape[2] * 0.4
        selection = self.layer_list if self.layer_list else None

        def own_size() -> tuple[int, int]:
            # (width, height) of the input: generated images match what the classifier takes.
            return int(prep_img.shape[3]), int(prep_img.shape[2])

        if "img_gen" in algorithms:
            result = image_generation(self.model, viz_class, regularize, image_size=own_size())
            self._build_block("img_gen", result, "Image Generation", new_scale)
        if "lime" in algorithms:
            print("building LIME...")
            result = image_lime(self.model, original_image, target_class, min_weight=0.0, mean=mean, std=std)
            self._build_block("lime", result, "LIME", new_scale)
        if "vbp" in algorithms:
            print("building vanilla backprop..")
            result = vanilla_backprop(self.model, prep_img, target_class, class_name, grad_times_image=False)
            self._build_block("vbp", result, "Vanilla Backprop", new_scale)
        if "gxi" in algorithms:
            print("building grad x..")
            result = vanilla_backprop(self.model, prep_img, target_class, class_name, grad_times_image=True)
            self._build_block("gxi", result, "Grad X Image", new_scale)
        if "gbp" in algorithms:
            print("building guided backprop..")
            result = guided_backprop(
                self.model, prep_img, target_class, class_name, map_type="default", smooth_grad=smooth
            )
            self._build_block("gbp", result, "Guided Backprop", new_scale)
        if "gcam" in algorithms:
            print("building gradcam..")
            layer_maps = gradcam(
                self.model,
                target_class,
                class_name,
                prep_img,
                original_image,
                layer_list=selection,
                map_type="heatmap",
            )
            self.kmodel.xai_previews(layer_maps, "gradcam")
            self.kmodel.update()
        if "ggcam" in algorithms:
            print("building guided gradcam..")
            layer_maps = guided_gradcam(
                self.model, target_class, class_name, prep_img, layer_list=selection, map_type="grayscale"
            )
            self.kmodel.xai_previews(layer_maps, "guided_gradcam")
            self.kmodel.update()
        if "inv_rep" in algorithms:
            print("building inverted representation..")
            inv_mean = None if mean is None else [-m for m in mean]
            inv_std = None if std is None else [1 / s for s in std]
            result = inverted_representation(
                self.model, prep_img, inv_mean, inv_std, image_size=own_size(), layer_list=None
            )
            self._build_block("inv_rep", result, "Inverted Representation", new_scale)
        if "ig" in algorithms:
            print("building integrated gradients..")
            result = integrated_gradients(self.model, target_class, class_name, prep_img, steps=100)
            self._build_block("ig", result, "Integrated Gradients", new_scale)

    def _layout_xai(self) -> None:
        """Place every block on the two-column grid, in creation order, and send it (caption, then image)."""
        caption_y = 5.8
        image_y = 2.7
        for i, (ktxt, kimage) in enumerate(self.images.items()):
            if i % 2 == 1:
                caption_x = 4.0
                image_x = 4.0
            else:
                caption_y -= 3.5
                image_y -= 3.5
                caption_x = -2.8
                image_x = -3.0
            ktxt.position(caption_x, caption_y, 0).update()
            kimage.position(image_x, image_y, 0).update()

    # -- requests ---------------------------------------------------------
    def explain_torch(
        self,
        img_data: Any,
        target_class: int | None = None,
        label_class: Any = None,
        class_dict: Any = None,
        algorithms: Collection[str] | None = None,
        mean: Sequence[float] | None = None,
        std: Sequence[float] | None = None,
        opset_version: int = 12,
    ) -> None:
        """Explain the Torch classifier's prediction on one image.

        The model runs in evaluation mode for the request; the mode of each of its modules is put back
        afterwards, also when the request fails.

        Args:
            img_data: an image file path (str or pathlib.Path); a 3 x H x W array or tensor of pixel values
                on the scale 0 to 255, taken before any `Normalize` (values outside 0..255 are clipped); or
                a Pillow image.
            target_class: the class to explain; None: the model's top class.
            label_class: the image's true class, for the label line and the top-k highlight.
            class_dict: class names (text or numbers), a sequence of a name for every class the model
                scores, or a mapping {index: name} that names at least the target class (the others read
                "Class N"); None: classes are shown by number.
            algorithms: the explanations to compute (None: the first seven), in a fixed order whatever the
                order of the list:

                - "vbp": vanilla backpropagation, the gradient of the class score by pixel;
                - "gxi": that gradient times the input;
                - "ig": integrated gradients (100 steps);
                - "lime": LIME, the superpixels that speak for and against the class, outlined;
                - "gbp": guided backpropagation;
                - "gcam": Grad-CAM, one map per convolution layer, shown on the model's nodes;
                - "ggcam": guided Grad-CAM, likewise on the model's nodes;
                - "img_gen": an image generated to raise the class score;
                - "inv_rep": the input inverted from a layer's activations (uses `mean` and `std`).
            mean, std: the normalisation of the model's input (None: none), for every explanation, LIME's
                scoring included: one number per channel, or one number (alone or as a sequence of one)
                for every channel, on the scale 0 to 1, as `Normalize` takes them after `ToTensor` (the
                picture is divided by 255 first). A normalisation written for 0..255 pictures is divided
                by 255 whole: its mean and its std, where a missing std is 1 (so `std=1 / 255`).
            opset_version: the ONNX opset of the model's export.

        Raises:
            ValueError: an unknown explanation name, a `mean` or `std` above 1, a `std` of 0, NaN in
                `mean` or `std` (before anything is sent); a picture of another shape, or a float one
                holding NaN or on a 0..1 or normalised scale (largest value at most 3, not all zeros; after
                the first banner message); after the model's first run, before
                any explanation: a model that gives a single score, a `class_dict` sequence shorter than the
                classes, a mapping without the target class or naming no class at all.
            TypeError: a `mean` or `std` that is no number nor sequence of numbers (before anything is
                sent); `img_data` in none of the forms above; a class name that is neither text nor a
                number.
            IndexError: a `target_class` past the model's classes (after its first run, before any
                explanation).
        """
        from kovix.explain.torch import preprocess_image

        if algorithms is None:
            algorithms = list(TORCH_DEFAULT)
        _check_algorithms(algorithms, {"Torch": TORCH_ALGORITHMS})
        _check_normalisation(mean, std)
        self._set_notification_message("Executing Torch model...")
        import torch

        from kovix.explain.torch._utils import eval_mode

        device = next(self.model.parameters()).device
        with eval_mode(self.model):
            original_image, kimage_width = _torch_picture(img_data, torch)
            channels = len(original_image.getbands())
            mean, std = _per_channel(mean, channels), _per_channel(std, channels)
            prep_img = preprocess_image(original_image, mean, std, resize_im=False).to(device)
            new_scale = self.scale_factor / kimage_width
            np_img = np.asarray(original_image) / 255
            self.org_input_image.scale(new_scale, new_scale, new_scale).update(data=np_img)
            self._show_label(class_dict, label_class)

            self.kmodel.torch(self.model, prep_img, opset_version=opset_version, name=None)

            def allowed_nodes(node: Any) -> bool:
                return node.op_type == "Conv" and "Conv" in node.name

            self._populate_xai_layer_list(predicate=allowed_nodes)
            self.kmodel.position(0, 4, 0).update()

            outputs = self.model(prep_img)
            classes = outputs.shape[-1]
            _check_scores(classes, target_class)
            if target_class is None:
                target_class = int(torch.argmax(outputs).item())
            _check_class_dict(class_dict, classes, target_class)
            class_name = str(target_class) if class_dict is None else class_dict[target_class]

            self._set_notification_message("Computing XAI algorithms...")
            self._compute_xai_torch(
                prep_img,
                algorithms,
                target_class,
                class_name,
                original_image,
                mean,
                std,
                viz_class=target_class,
            )
            self._layout_xai()
            self._topk(outputs.detach().cpu().numpy(), class_dict, label_class)
        print("done")
        self._set_notification_message("XAI done!")

    def explain_keras(
        self,
        img_data: Any,
        target_class: Any = None,
        label_class: Any = None,
        class_dict: Any = None,
        algorithms: Collection[str] | None = None,
        loss_fn: Callable | None = None,
        postprocess_fn: Callable | None = None,
    ) -> None:
        """Explain the Keras (tf_keras) classifier's prediction on one image.

        The model is fed pixel values on the scale 0 to 255: the array given times 255, or an image
        file's own pixels. A model trained on inputs in [0, 1] takes them through a first layer that
        rescales: ``tf.keras.Sequential([tf.keras.Input(model.input_shape[1:]),
        tf.keras.layers.Rescaling(1 / 255), model])``; without one it sees every picture as nearly white
        and shows a near-certain top class with blank maps. Grad-CAM maps the Conv2D layers of nested
        models too.

        Args:
            img_data: an image file path, str or pathlib.Path (the model gets it resized to 224 x 224, at
                its 0..255 pixel values), or an H x W x C or N x H x W x C float array of pixel values in
                [0, 1], channels last (anything with a `numpy()` method is converted first; a Pillow image
                is not taken: pass ``np.asarray(image.convert("RGB")) / 255``). Values from -0.25 to 1.25,
                from float rounding or a resize that overshoots, are clipped into [0, 1]; anything further
                out is refused with the range found. Integer arrays such as uint8 pixels are refused: divide
                them by 255.
            target_class: the class to explain; None: the top class of the first image.
            label_class: the image's true class, for the label line and the top-k highlight.
            class_dict: class names (text or numbers), a sequence of a name for every class the model
                scores, or a mapping {index: name} that names at least one class (the others read
                "Class N"); None: classes are shown by number.
            algorithms: the explanations to compute (None: the first nine), in a fixed order whatever the
                order of the list:

                - "vbp": vanilla backpropagation, the gradient of the class score by pixel;
                - "ig": integrated gradients (10 steps);
                - "lime": LIME, the superpixels that speak for and against the top class, outlined;
                - "sg": SmoothGrad, gradients averaged over noisy copies of the input;
                - "gxi": the gradient times the input;
                - "os": occlusion sensitivity, the drop of the class probability under a moving patch;
                - "gb": guided backpropagation;
                - "gcam": Grad-CAM, one map per convolution layer (nested models' included), shown on
                  the model's nodes;
                - "ggcam": guided Grad-CAM, likewise on the model's nodes;
                - "visbp": visual backpropagation, the convolution layers' averaged feature maps carried
                  back to the input.
            loss_fn: the loss that turns the model's outputs into the class score (default: cross-entropy).
            postprocess_fn: turns the model's outputs into class probabilities, for occlusion sensitivity.

        Everything below is refused before anything is sent; the checks that need the class count wait
        for the model's first run when its output shape does not tell it.

        Raises:
            ValueError: an unknown explanation name; "gcam" or "ggcam" for a model without a plain Conv2D
                layer, "visbp" for one without any Conv2D layer (depthwise, separable and transposed ones
                count), nested models included; an array that is not H x W x C or N x H x W x C, channels
                first, or with other channels than the model takes; an integer array, NaN, or values outside
                -0.25 to 1.25; a model that gives a single score; a `class_dict`
                sequence shorter than the classes, or a mapping naming none of them; "lime" requested for
                pictures that do not have three channels.
            TypeError: a Keras 3 model; `img_data` that is no path, NumPy array nor object whose `numpy()`
                gives one (a Pillow image, a nested list); a class name that is neither text nor a number.
            IndexError: a `target_class` past the model's classes.
        """
        from kovix.explain.keras import load_image

        refuse_keras_3(self.model)
        if algorithms is None:
            algorithms = list(KERAS_DEFAULT)
        _check_algorithms(algorithms, {"Keras": KERAS_ALGORITHMS})
        _check_gradcam_layers(self.model, algorithms)
        classes = keras_class_count(self.model)
        if classes is not None:
            _check_scores(classes, target_class)
            _check_class_dict(class_dict, classes)
        if isinstance(img_data, os.PathLike):
            img_data = os.fspath(img_data)
        channels = keras_input_channels(self.model)
        if not isinstance(img_data, str):
            img_data = _keras_picture(img_data, channels)
        if "lime" in algorithms:
            if channels is None and not isinstance(img_data, str):
                channels = img_data.shape[-1]
            _check_lime_channels(channels)
        self._set_notification_message("Executing Keras model...")

        if isinstance(img_data, str):
            with Image.open(img_data) as opened:
                original_image: Any = np.expand_dims(np.asarray(opened.convert("RGB")), axis=0)
            prep_img = load_image(img_data, size=(224, 224))
            if prep_img.ndim == 3:
                prep_img = np.expand_dims(prep_img, axis=0)
        else:
            if img_data.ndim == 3:
                img_data = np.expand_dims(img_data, axis=0)
            prep_img = img_data * 255
            original_image = np.uint(img_data * 255)

        kimage_width = prep_img.shape[1]
        new_scale = self.scale_factor / kimage_width
        np_img = np.asarray(original_image[0]) / 255
        self.org_input_image.scale(new_scale, new_scale, new_scale).update(data=np_img)
        self._show_label(class_dict, label_class)

        self.kmodel.visualize_inputs(False)
        import tensorflow as tf

        spec = [
            tf.TensorSpec(
                (None, prep_img.shape[1], prep_img.shape[2], prep_img.shape[3]), tf.float32, name="input"
            )
        ]
        self.kmodel.keras(self.model, spec, output_path=None)

        def allowed_nodes(node: Any) -> bool:
            # The converter names a convolution after its Conv2D op (older ones after the BiasAdd).
            return node.op_type == "Conv" and ("Conv2D" in node.name or "BiasAdd" in node.name)

        self._populate_xai_layer_list(predicate=allowed_nodes)
        self.kmodel.inputs(prep_img).update()

        outputs = self.model.predict(prep_img, verbose=0)
        if classes is None and isinstance(outputs, np.ndarray):
            _check_scores(outputs.shape[-1], target_class)
            _check_class_dict(class_dict, outputs.shape[-1])
        if target_class is None:
            target_class = np.argmax(outputs[0])

        self._set_notification_message("Computing XAI algorithms...")
        self._compute_xai_keras(
            prep_img,
            algorithms,
            target_class,
            layer_list=None,
            loss_fn=loss_fn,
            postprocess_fn=postprocess_fn,
        )
        self._layout_xai()
        if isinstance(outputs, np.ndarray):
            self._topk(outputs, class_dict, label_class)
        self._set_notification_message("XAI done!")

    def _show_label(self, class_dict: Any, label_class: Any) -> None:
        """Send the label line: the labelled class's name, or "Class " and its number."""
        try:
            label = class_dict[label_class]
        except Exception:  # any failed lookup shows the class number
            label = "Class " + str(label_class)
        self.ktxt_org_label.text("Label: " + str(label)).update()

    # -- status banner ----------------------------------------------------
    def _set_notification_message(self, message: str | None) -> None:
        """Show `message` in the banner, making the banner first when it is missing."""
        strict("message", message, str)
        self._make_notification_panel()
        self.ktxt_notification.text(message)
        self.ktxt_notification.update()

    def _start_notification_border_animation(self) -> None:
        self._load_into_banner("forms/components/panel/animate_border.kvx")

    def _stop_notification_border_animation(self) -> None:
        self._load_into_banner("forms/components/panel/stop_animate_border.kvx")

    def _load_into_banner(self, form: str) -> None:
        self._make_notification_panel()
        self.kcontext.load(form, self.notification_panel, parse_api_tags=False, resolve_absolute_path=False)

    def _delete_notification_panel(self) -> None:
        """Remove the banner from the engine and the dashboard: text first, each part only if present."""
        if hasattr(self, "ktxt_notification"):
            self.ktxt_notification.delete()
            del self.ktxt_notification
        if hasattr(self, "notification_panel"):
            self.notification_panel.delete()
            del self.notification_panel

    def _make_notification_panel(self) -> None:
        """Make and send the banner unless both its panel and its text exist."""
        if hasattr(self, "ktxt_notification") and hasattr(self, "notification_panel"):
            return
        self._delete_notification_panel()
        self.notification_panel = (
            self.kcontext.panel(
                "notification_panel",
                width=0.265,
                height=0.0347,
                screen_x=0.4,
                screen_y=0.95,
                has_border=False,
                navigation="",
            )
            .set_background_color((0.04, 0.04, 0.06))
            .set_background_alpha(0.5)
            .border(2)
            .set_border_color((0.01, 0.01, 0.02))
            .update()
        )
        self.ktxt_notification = (
            self.kcontext.text("Loading...")
            .align("center")
            .font("roboto-mono")
            .font_size(2)
            .color((0.7, 0.7, 0.8))
            .send_to(self.notification_panel)
            .update()
        )

    # -- layer list -------------------------------------------------------
    def _populate_xai_layer_list(self, predicate: Callable[[Any], Any] = lambda node: True) -> None:
        """List the names of the exported model's ONNX nodes that `predicate` accepts, in graph order.

        Reads the export from the model's envelope: call it after the export and before the model's send.
        """
        import onnx

        payload = self.kmodel.proto.onnx
        if payload.onnx_filepath:
            onnx_model = onnx.load(payload.onnx_filepath)
        else:
            onnx_model = onnx.load_from_string(payload.onnx_bytes)
        self.layer_list = []
        for node in onnx_model.graph.node:
            if predicate(node):
                self.layer_list.append(node.name)


def _check_algorithms(algorithms: Iterable[str], known: Mapping[str, Sequence[str]]) -> None:
    """Refuse explanation names that none of the frameworks in `known` (framework -> names) knows.

    Raises:
        TypeError: `algorithms` is a single string, or not a collection of names.
        ValueError: naming the unknown names and listing the valid ones.
    """
    if isinstance(algorithms, str) or not isinstance(algorithms, Iterable):
        raise TypeError(
            f"algorithms must be a list of explanation names, got {type(algorithms).__name__} {algorithms!r}"
        )
    valid = {name for names in known.values() for name in names}
    unknown = list(dict.fromkeys(name for name in algorithms if name not in valid))
    if unknown:
        frameworks = " or ".join(known)
        listed = "; ".join(f"{framework}: {', '.join(names)}" for framework, names in known.items())
        raise ValueError(
            f"algorithms holds names no {frameworks} explanation has: {', '.join(map(repr, unknown))}; "
            f"valid names ({listed})"
        )


def _check_scores(classes: int, target_class: Any) -> None:
    """Refuse a model that gives a single score, and a `target_class` past its `classes` classes.

    Raises:
        ValueError: the model gives one score per image.
        IndexError: `target_class` is not one of the classes.
    """
    if classes == 1:
        raise ValueError(
            "model gives a single score per image (one sigmoid or logit output), but the read-out and the "
            "explanations need one score per class: use a model with two outputs, one per class (for example "
            "a last layer of two units)"
        )
    if target_class is not None and not 0 <= target_class < classes:
        raise IndexError(
            f"target_class {target_class} is out of range: the model scores {classes} classes "
            f"(0 to {classes - 1})"
        )


def _check_class_dict(class_dict: Any, classes: int, target_class: int | None = None) -> None:
    """Refuse class names that cannot name the model's `classes` classes (None: no names).

    A mapping may leave classes out (their rows read "Class N"), but not every class, nor `target_class`
    when one is given; a sequence names every class.

    Raises:
        ValueError: saying what `class_dict` must hold.
        TypeError: a name that is neither text nor a number.
    """
    if class_dict is None:
        return
    expected = (
        f"class_dict must be a sequence of {classes} names or a mapping {{index: name}} with keys from 0 to "
        f"{classes - 1}"
    )
    if isinstance(class_dict, Mapping):
        named = [index for index in range(classes) if index in class_dict]
        if not named:
            keys = list(class_dict)
            shown = ", ".join(map(repr, keys[:5])) + (", ..." if len(keys) > 5 else "")
            raise ValueError(f"{expected}; got a mapping without any of these keys (its keys: {shown})")
        if target_class is not None and target_class not in class_dict:
            raise ValueError(
                f"{expected} that names the target class {target_class} (classes it leaves out read "
                f'"Class N"); got a mapping without the key {target_class}'
            )
        names = [(index, class_dict[index]) for index in named]
    else:
        try:
            count = len(class_dict)
        except TypeError:
            raise ValueError(f"{expected}; got {type(class_dict).__name__}") from None
        if count < classes:
            raise ValueError(f"{expected}; got {count} names")
        names = list(enumerate(class_dict))
    for index, name in names:
        if not showable_name(name):
            raise TypeError(
                f"class_dict must give each class its name as text (or a number), got {type(name).__name__} "
                f"{name!r} for class {index}"
            )


def _check_normalisation(mean: Any, std: Any) -> None:
    """Refuse a Torch `mean` and `std` (each None, one number, or one per channel) that would misread the
    picture: off the 0..1 scale, or a std of 0.

    Raises:
        TypeError: a value that is neither a number nor a sequence of numbers.
        ValueError: a std of 0 or NaN, or a mean of NaN; a value above 1 (one on the 0..255 scale).
    """
    listed: dict[str, list[float]] = {}
    for name, values in (("mean", mean), ("std", std)):
        if values is None:
            continue
        found = _numbers(values)
        if found is None:
            raise TypeError(
                f"{name} must be a number or one number per channel, got {type(values).__name__} {values!r}"
            )
        listed[name] = found
    shown = {name: ", ".join(f"{value:g}" for value in found) for name, found in listed.items()}
    for name, found in listed.items():
        if any(math.isnan(value) for value in found):
            raise ValueError(f"{name} holds NaN ({shown[name]}): {name} must hold numbers")
    if any(value == 0 for value in listed.get("std", [])):
        raise ValueError(
            f"std holds 0 ({shown['std']}): the Torch request divides each channel by its std, and a std of "
            "0 makes the model's input infinite or NaN"
        )
    on_0_255 = (
        "the Torch request divides the picture by 255 before it applies mean and std, as Normalize after "
        "ToTensor does, so "
    )
    if any(value > 1 for value in listed.get("mean", [])):
        # A mean on 0..255 goes with a std on 0..255, whatever its values; none at all is 1 there.
        advice = (
            "and so must the std written with it, even a std of 1: divide both by 255"
            if std is not None
            else "and a mean on the scale 0 to 255 without a std divides by 1 on that scale: divide mean by "
            "255 and pass std=1 / 255"
        )
        raise ValueError(
            f"mean holds values above 1 ({shown['mean']}): {on_0_255}mean must be on the scale 0 to 1, "
            f"{advice}"
        )
    if any(value > 1 for value in listed.get("std", [])):
        raise ValueError(
            f"std holds values above 1 ({shown['std']}): {on_0_255}std must be on the scale 0 to 1 (divide "
            "it by 255)"
        )


def _numbers(values: Any) -> list[float] | None:
    """The numbers of `values` (one number or a sequence of them); None when it holds anything else."""
    if isinstance(values, str | bytes):
        return None
    try:
        return [float(value) for value in ([values] if isinstance(values, numbers.Real) else values)]
    except (TypeError, ValueError):
        return None


def _per_channel(values: Any, channels: int) -> Any:
    """One number, alone or as a sequence of one, taken for every channel, as Normalize takes it; None and
    longer sequences as they are."""
    found = None if values is None else _numbers(values)
    if found is not None and len(found) == 1:
        return (found[0],) * channels
    return values


def _check_gradcam_layers(model: Any, algorithms: Collection[str]) -> None:
    """Refuse the explanations a Keras model's layers cannot give, nested models' layers included: Grad-CAM
    without a plain Conv2D layer (the convolutions that have a node of the model view to carry a map), and
    visual backprop without any Conv2D layer (depthwise, separable and transposed ones count).

    Raises:
        ValueError: naming the keys refused and what each needs.
    """
    gradcam = [key for key in ("gcam", "ggcam") if key in algorithms]
    visbp = "visbp" in algorithms
    if not gradcam and not visbp:
        return
    from kovix.explain.keras.algorithms._gradients import conv_layers, node_conv_layers

    convs = conv_layers(model)
    hidden = "nested models included (its convolutions may lie inside a layer that hides them)"
    reasons, refused = [], []
    if gradcam and not node_conv_layers(model):
        keys = " and ".join(f'"{key}"' for key in gradcam)
        if convs:
            reasons.append(
                f"Grad-CAM ({keys}) draws one map per plain Keras Conv2D layer, and the model has none, "
                "nested models included (depthwise, separable and transposed convolutions have no node of "
                "their own in the model view to carry a map)"
            )
        else:
            reasons.append(
                f"Grad-CAM ({keys}) draws one map per Keras Conv2D layer, and the model has none, {hidden}"
            )
        refused += gradcam
    if visbp and not convs:
        reasons.append(
            'visual backprop ("visbp") multiplies the feature maps of the Keras Conv2D layers, and the model '
            f"has none, {hidden}"
        )
        refused.append("visbp")
    if reasons:
        keys = " and ".join(f'"{key}"' for key in refused)
        raise ValueError(f"algorithms: {'; '.join(reasons)}: leave {keys} out of algorithms")


def _check_lime_channels(channels: int | None) -> None:
    """Refuse LIME for pictures that are not RGB (None: the channels are not known).

    Raises:
        ValueError: saying that LIME needs three channels.
    """
    if channels is not None and channels != 3:
        raise ValueError(
            f"algorithms: LIME needs three-channel (RGB) pictures, but the model's pictures have {channels} "
            'channel(s): leave "lime" out of algorithms'
        )


# How far past [0, 1] a Keras picture may stray and still be clipped: float rounding, and the overshoot of
# resizes (on photographs: bicubic -0.08..1.12, lanczos3 -0.17..1.20, lanczos5 -0.19..1.24). A picture on
# another scale ([-1, 1] with nothing darker than 37.5 % grey) can lie within it too, so it stays this narrow.
_UNIT_MARGIN = 0.25

# Above what a [0, 2] picture (x / 127.5 without the - 1) reaches, resized: a float range from 0 up to more
# than this, and at most 255 with a resize's overshoot, is a picture on 0..255.
_ABOVE_0_TO_2 = 2 * (1 + _UNIT_MARGIN)

_KERAS_TAKES = (
    "img_data must be an image file path (str or pathlib.Path), or an H x W x C or N x H x W x C array of "
    "float pixel values from 0 to 1: a NumPy array, or a tensor with a numpy() method"
)


def near_unit(lowest: float, highest: float) -> bool:
    """Whether values from `lowest` to `highest` are a [0, 1] picture, clipped into it when used."""
    return -_UNIT_MARGIN <= lowest and highest <= 1 + _UNIT_MARGIN


def _keras_picture(img_data: Any, channels: int | None = None) -> np.ndarray:
    """`img_data` as a NumPy array (anything else through its `numpy()`) of values in [0, 1]; values that lie
    near [0, 1] are clipped into it. `channels`: the model's input channels (None: not known).

    Raises:
        TypeError: `img_data` is neither a NumPy array nor has a `numpy()` method giving one.
        ValueError: an array that is neither H x W x C nor N x H x W x C, or channels first, or with other
            channels than the model's; values that are not floats, NaN, or do not lie near [0, 1].
    """
    if not isinstance(img_data, np.ndarray):
        convert = getattr(img_data, "numpy", None)
        converted = convert() if callable(convert) else None
        if not isinstance(converted, np.ndarray):
            pillow = "; a Pillow image: np.asarray(image.convert('RGB')) / 255"
            pillow = pillow if isinstance(img_data, Image.Image) else ""
            raise TypeError(f"{_KERAS_TAKES}, got {type(img_data).__name__}{pillow}")
        img_data = converted
    shape = tuple(img_data.shape)
    if img_data.ndim not in (3, 4):
        grey = " (a grey H x W picture takes a channel axis: img_data[..., None])"
        grey = grey if img_data.ndim == 2 else ""
        raise ValueError(
            f"img_data must be an H x W x C picture or an N x H x W x C batch, got shape {shape}{grey}"
        )
    last, third = shape[-1], shape[-3]
    if channels is None:
        channels_first = third in (1, 3, 4) and last not in (1, 3, 4)
    else:
        channels_first = last != channels and third == channels
    if channels_first:
        raise ValueError(
            "img_data must have its channels last (H x W x C or N x H x W x C), got shape "
            f"{shape}, channels first: pass np.moveaxis(img_data, -3, -1)"
        )
    if channels is not None and last != channels:
        raise ValueError(
            f"img_data must have the model's {channels} channel(s) on its last axis (H x W x C or "
            f"N x H x W x C), got shape {shape}"
        )
    scale = "the Keras request takes pixel values from 0 to 1 as floats"
    floating = np.issubdtype(img_data.dtype, np.floating)
    if floating and img_data.size == 0:
        return img_data
    if not (floating or np.issubdtype(img_data.dtype, np.integer)) or img_data.size == 0:
        raise ValueError(f"img_data holds {img_data.dtype} values: {scale}")
    if floating:
        missing = int(np.count_nonzero(np.isnan(img_data)))
        if missing:
            raise ValueError(
                f"img_data holds NaN (not a number) in {missing} of its {img_data.size} values: {scale}"
            )
    lowest, highest = float(np.min(img_data)), float(np.max(img_data))
    if floating and near_unit(lowest, highest):
        return np.clip(img_data, 0, 1)
    found = f"{img_data.dtype} values" if not floating else "values"
    if 0 <= lowest and _ABOVE_0_TO_2 < highest <= 255 * (1 + _UNIT_MARGIN):
        advice = " (divide by 255)"
    elif floating:
        advice = f", and clips values from {-_UNIT_MARGIN:g} to {1 + _UNIT_MARGIN:g} into that range"
    else:
        advice = ""
    raise ValueError(f"img_data holds {found} from {lowest:g} to {highest:g}: {scale}{advice}")


def _torch_picture(img_data: Any, torch: Any) -> tuple[Any, int]:
    """(the Pillow picture of `img_data`, its width) for the Torch request.

    Raises:
        ValueError: an array or tensor that is not 3 x H x W, or a float one holding NaN or on a 0..1 or
            normalised scale (largest value at most 3, not all zeros).
        TypeError: `img_data` is no path, array, tensor or Pillow image.
    """
    if isinstance(img_data, str | os.PathLike):
        with Image.open(img_data) as opened:
            picture = opened.convert("RGB")
        return picture, picture.size[0]
    if isinstance(img_data, np.ndarray | torch.Tensor):
        tensor = torch.from_numpy(img_data) if isinstance(img_data, np.ndarray) else img_data
        tensor = tensor.detach()
        if tensor.ndim != 3 or tensor.shape[0] != 3:
            raise ValueError(
                "img_data must be an RGB picture of shape 3 x height x width (channels first, no batch "
                f"axis), got shape {tuple(tensor.shape)}"
            )
        if tensor.is_floating_point() and tensor.numel():
            missing = int(torch.isnan(tensor).sum())
            if missing:
                raise ValueError(
                    f"img_data holds NaN (not a number) in {missing} of its {tensor.numel()} values: the "
                    "Torch request takes pixel values on the scale 0 to 255"
                )
            lowest, highest = float(tensor.min()), float(tensor.max())
            # 0..1 or normalised values (a black picture is all zeros on any scale).
            if highest <= 3 and (lowest, highest) != (0, 0):
                raise ValueError(
                    f"img_data holds values from {lowest:.3g} to {highest:.3g}, a 0..1 or normalised scale: "
                    "the Torch request takes the picture before Normalize, with pixel values on the scale 0 "
                    "to 255 (a ToTensor() output times 255), and the normalisation as its mean and std "
                    "arguments"
                )
        pixels = tensor.cpu().numpy().transpose(1, 2, 0)
        return Image.fromarray(np.clip(pixels, 0, 255).astype("uint8"), "RGB"), tensor.shape[2]
    if isinstance(img_data, Image.Image):
        return img_data, img_data.size[0]
    raise TypeError(
        "img_data must be an image file path (str or pathlib.Path), a channels x height x width array or "
        f"tensor, or a Pillow image, got {type(img_data).__name__}"
    )


def _lime_classifier(classifier: Any, image_shape: tuple[int, ...]) -> Any:
    """The classifier as LIME calls it: `predict` of images of `image_shape` in [0, 1], scored on the
    prepared input's 0..255 scale through one compiled call of the model (Keras' own `predict` builds a
    data pipeline at every call, which costs far more than scoring LIME's small batches)."""
    import tensorflow as tf

    compiled = tf.function(
        lambda batch: classifier(batch, training=False),
        input_signature=[tf.TensorSpec((None, *image_shape), tf.float32)],
    )

    def predict(batch: Any, *args: Any, **kwargs: Any) -> np.ndarray:
        return np.asarray(compiled((np.asarray(batch) * 255.0).astype(np.float32)))

    return SimpleNamespace(predict=predict)
