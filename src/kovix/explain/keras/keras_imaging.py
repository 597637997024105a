"""Drawing images and maps to PNG files, and loading images as 8-bit RGB."""

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.axes import Axes
from PIL import Image

from ._maps import to_uint8


def show_image(
    image: np.ndarray, result_dir: str, grayscale: object = True, ax: Axes | None = None, title: str = ""
) -> None:
    """Draws `image` and saves it as `result_dir` + "/" + `title` + ".png".

    Two-axis images, and any image when `grayscale` equals True (1 and 1.0 count), are drawn in grey
    (channels summed as absolute values, white from the 99th percentile up); others are shifted by
    127.5 and drawn as 8-bit colour. Draws into `ax` when given, else into a new figure that is closed
    once saved.
    """
    path = result_dir + "/" + title + ".png"
    image = np.asarray(image)
    figure = plt.figure() if ax is None else None
    axes = plt.gca() if ax is None else ax
    try:
        axes.axis("off")
        if image.ndim == 2 or grayscale == True:  # noqa: E712  equality on purpose: 2 or "yes" do not count
            if image.ndim == 3:
                image = np.sum(np.abs(image), axis=2)
            vmax = np.percentile(image, 99)
            vmin = np.min(image)
            axes.imshow(image, cmap=plt.cm.gray, vmin=vmin, vmax=vmax)
        else:
            axes.imshow(to_uint8(image + 127.5))
        axes.figure.savefig(  # type: ignore[union-attr]
            path, format="png", bbox_inches="tight", pad_inches=0
        )
    finally:
        if figure is not None:
            plt.close(figure)


def load_image(file_path: str, size: tuple[int, int] | None = None) -> np.ndarray:
    """H x W x 3 uint8 RGB pixels of an image file, resized to `size` (width, height) when given."""
    with Image.open(file_path) as opened:
        img = opened.convert("RGB")
    if size is not None:
        img = img.resize(size)
    return np.array(img)
