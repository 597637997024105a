"""t-SNE view of an activation array, drawn as a styled scatter figure."""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.manifold import TSNE

from kovix._progress import Progress


class ModelEmbed:
    """t-SNE of an activation array and its scatter figure.

    Args:
        X: samples x features (e.g. a layer's activations, one row per input).
        gt_label: one class label per sample, colouring the points and giving a legend; None or empty:
            one colour.
        n_components: dimensions of the embedding (the figure draws the first two).
    """

    def __init__(self, X, gt_label=None, n_components=2):
        self.X = X
        # Each instance gets its own empty label list.
        self.gt_label = [] if gt_label is None else gt_label
        self.n_components = n_components

    def embed_transform(self) -> np.ndarray:
        """t-SNE coordinates of ``X`` (samples x features), ``n_components`` per sample.

        Progress is shown on standard error when it is a terminal.
        """
        X = self.X
        tsne = TSNE(n_components=self.n_components)
        with Progress(f"t-SNE of {len(X)} samples"):
            return tsne.fit_transform(X)

    def embed_fig(self, mode=1) -> np.ndarray | None:
        """Embed and draw: mode 1 saves "embed.png" and returns None, mode 2 returns the RGB figure.

        Any other mode prints "Invalid mode" and returns None. Progress of the t-SNE is shown on standard
        error when it is a terminal.
        """
        gt_label = self.gt_label
        X_embedded = self.embed_transform()
        fig = plt.figure()
        try:
            ax = fig.add_subplot(111)
            if len(gt_label) == 0:
                plt.scatter(X_embedded[:, 0], X_embedded[:, 1], norm=None)
            else:
                scatter = plt.scatter(X_embedded[:, 0], X_embedded[:, 1], c=gt_label, norm=None)
                plt.legend(*scatter.legend_elements(), title="Classes")
            ax.set_xlabel("Dimension 1")
            ax.set_ylabel("Dimension 2")
            ax.spines["bottom"].set_color("white")
            ax.spines["top"].set_color("white")
            ax.xaxis.label.set_color("white")
            ax.tick_params(axis="x", colors="white")
            ax.spines["left"].set_color("white")
            ax.spines["right"].set_color("white")
            ax.yaxis.label.set_color("white")
            ax.tick_params(axis="y", colors="white")
            if mode == 1:
                fig.savefig("embed.png")
                return None
            elif mode == 2:
                fig.canvas.draw()
                # The RGBA buffer is height x width x 4; keep the colour channels.
                return np.array(fig.canvas.buffer_rgba(), dtype=np.uint8)[:, :, :3]  # type: ignore[attr-defined]
            else:
                print("Invalid mode")
                return None
        finally:
            plt.close(fig)
