"""LIME explanations of Keras image classifiers.

Needs the LIME library (`pip install lime`) and scikit-image.
"""

import functools

try:
    from lime import lime_image
except ImportError as error:
    raise ImportError("lime_keras needs the LIME library: install it with 'pip install lime'") from error

import matplotlib.pyplot as plt
import numpy as np
from PIL import Image
from skimage.segmentation import mark_boundaries
from tensorflow.keras.applications.resnet50 import decode_predictions, preprocess_input  # noqa: F401
from tensorflow.keras.models import Model
from tensorflow.keras.preprocessing import image


class Lime:
    """LIME run for one image of a Keras classifier, with the input preparation it uses."""

    def transform_img_fn(self, path_list) -> np.ndarray:
        """Batch of images scaled by 1/255 (float64): a path string is read as RGB at 224 x 224,
        any other item is indexable and its element 0 is taken as the image, not resized."""
        out = []
        for img_path in path_list:
            if isinstance(img_path, str):
                with Image.open(img_path) as opened:
                    img = opened.convert("RGB").resize((224, 224))
            else:
                img = img_path[0]
            x = np.expand_dims(image.img_to_array(img), axis=0)
            out.append((x / 255.0).astype(np.float64))
        return np.vstack(out)

    def image_lime(
        self, img_path, model, result_dir: str, visualize: bool = False
    ) -> tuple[np.ndarray, np.ndarray]:
        """(image with the top label's ten strongest superpixels marked, their mask) from 1000 LIME samples.

        `img_path` is a path string or an image batch (only its first image is explained). With `visualize`
        the boundary plot is saved as `result_dir` + "/Image_Lime.png".
        """
        explainer = lime_image.LimeImageExplainer()
        images = self.transform_img_fn([img_path])
        classifier_fn = model.predict
        if isinstance(model, Model):
            # Keras would print a progress bar for each of LIME's hundred batches.
            classifier_fn = functools.partial(model.predict, verbose=0)
        explanation = explainer.explain_instance(
            images[0], classifier_fn, top_labels=5, hide_color=0, num_samples=1000
        )
        temp, mask = explanation.get_image_and_mask(
            explanation.top_labels[0], positive_only=False, num_features=10, hide_rest=False
        )
        if visualize:
            figure = plt.figure()
            try:
                plt.imshow(mark_boundaries(temp, mask))
                plt.axis("off")
                plt.savefig(result_dir + "/Image_Lime.png", bbox_inches="tight", pad_inches=0)
            finally:
                plt.close(figure)
        return temp, mask
