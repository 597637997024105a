"""Visual backpropagation saliency for Keras convolutional models."""

import numpy as np
from tensorflow.keras.initializers import Ones, Zeros
from tensorflow.keras.layers import Conv2DTranspose, Input
from tensorflow.keras.models import Model

from ._gradients import conv_layers, recorded_outputs
from .keras_saliency import SaliencyMask


class VisualBackprop(SaliencyMask):
    """Product of the scaled channel means of the Conv2D layers, deepest first, enlarged as grids grow."""

    def __init__(self, model: Model, output_index: int = 0) -> None:
        # Every layer whose class name holds "Conv2D", those of nested models included; one run of the
        # model gives their outputs, in the order they run.
        layers = conv_layers(model)

        def forward_pass(x_value: np.ndarray) -> list:
            with recorded_outputs(layers) as outputs:
                model(x_value, training=False)
            return outputs

        self.forward_pass = forward_pass
        self.model = model

    def get_mask(self, input_image: np.ndarray) -> np.ndarray:
        """h x w x 1 mask in [0, 1) on the grid of the shallowest Conv2D layer."""
        x_value = np.expand_dims(input_image, axis=0)
        visual_bpr = None
        for output in reversed(self.forward_pass(x_value)):
            # Double precision: in float32, r + 1e-6 rounds to r for wide ranges and the map reaches 1.
            layer = np.mean(np.asarray(output, dtype=np.float64), axis=3, keepdims=True)
            layer = layer - np.min(layer)
            layer = layer / (np.max(layer) - np.min(layer) + 1e-6)
            if visual_bpr is None:
                visual_bpr = layer
            else:
                if visual_bpr.shape != layer.shape:
                    visual_bpr = self._deconv(visual_bpr)
                visual_bpr = visual_bpr * layer
        if visual_bpr is None:
            raise TypeError(
                "VisualBackprop needs a model with at least one Conv2D layer, nested models included"
            )
        return visual_bpr[0]

    def _deconv(self, feature_map: np.ndarray) -> np.ndarray:
        """Doubles height and width of a 1 x h x w x 1 map; each value spreads over a 3 x 3 block of ones."""
        x = Input(shape=(None, None, 1))
        y = Conv2DTranspose(
            filters=1,
            kernel_size=(3, 3),
            strides=(2, 2),
            padding="same",
            kernel_initializer=Ones(),
            bias_initializer=Zeros(),
        )(x)
        deconv_model = Model(inputs=[x], outputs=[y])
        return np.asarray(deconv_model(feature_map, training=False))
