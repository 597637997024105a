"""Text: a line or block of text, or a number, drawn by the engine."""

from __future__ import annotations

import copy as _copy
import numbers
from collections.abc import Sequence
from typing import Any, NoReturn

from kovix.proto.vec_pb2 import Vec4
from kovix.render._args import put, put_xyz, strict
from kovix.render.kobj import Kobj, chained

_ALIGN = ("", "left", "center", "right")
_VALIGN = ("", "top", "middle", "bottom")


def _flag_text(value: Any) -> str:
    return "true" if value else "false"


class Text(Kobj):
    """A line or block of text, or a number, drawn by the engine in the scene or in a panel.

    Made by ``ctx.text(content)`` or ``Text(ctx.socket, content)``. Setters write only the properties that
    change; ``update()`` sends them. A text has no ``scale``: its size is ``font_size``.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        text: initial content: a str, or a number (shown as a number; see ``precision``).
    """

    def __init__(self, nsocket: Any, text: Any = None) -> None:
        super().__init__(nsocket, Text.get_type())
        if text or isinstance(text, numbers.Number):
            self.text(text)

    def _clear_data(self) -> None:
        payload = self.proto.text
        payload.Clear()  # every payload field; the payload itself stays selected
        payload.SetInParent()

    @chained
    def color(self, color_l: Sequence[float] = (0, 0, 0)) -> None:
        """Set the colour of the characters.

        Args:
            color_l: red, green, blue, each in [0, 1].

        Raises:
            ValueError: ``color_l`` does not hold exactly three values.
        """
        r, g, b = color_l
        put_xyz(self.proto.text.color, (r, g, b))

    @chained
    def highlight(self, highlight_l: Sequence[float] = (0, 0, 0, 0)) -> None:
        """Lay a highlight colour over the characters.

        Args:
            highlight_l: red, green, blue (alpha 0) or red, green, blue, alpha in [0, 1]; any other length
                writes (0, 0, 0, 0).
        """
        rgba: list[float] = [0, 0, 0, 0]
        count = len(highlight_l)
        if count == 3:
            rgba[:3] = highlight_l
        elif count == 4:
            rgba[:] = highlight_l
        highlight = self.proto.text.highlight
        put_xyz(highlight, rgba)
        put(highlight, "w", rgba[3])

    @chained
    def gradient(self, color_list: Sequence[Sequence[float]] = ((0, 0, 0), (1, 1, 1))) -> None:
        """Colour the text with a left-to-right gradient through ``color_list`` (an empty list removes it).

        Args:
            color_list: RGB colours in [0, 1], in order from left to right.
        """
        entries = self.proto.text.gradient
        del entries[:]
        for rgb in color_list:
            entry = Vec4(x=rgb[0], y=rgb[1], z=rgb[2])
            entries.add().CopyFrom(entry)

    @chained
    def font(self, font: str) -> None:
        """Use the engine font ``font``, e.g. "roboto-mono", "roboto-mono-bold", "slab", "fira-mono"."""
        put(self.proto.text.font, "value", font)

    @chained
    def font_size(self, font_size: float) -> None:
        """Set the size of the font (the text's size: texts have no ``scale``)."""
        put(self.proto.text.font_size, "value", font_size)

    @property
    def scale(self) -> NoReturn:
        """Not available on texts: raises AttributeError; a text's size is its ``font_size``."""
        raise AttributeError("'Text' has no attribute 'scale'. Try 'font_size' instead.")

    @chained
    def prefix(self, prefix: str) -> None:
        """Put ``prefix`` in front of the content."""
        put(self.proto.text.prefix, "value", prefix)

    @chained
    def postfix(self, postfix: str) -> None:
        """Put ``postfix`` after the content (e.g. a unit)."""
        put(self.proto.text.postfix, "value", postfix)

    @chained
    def precision(self, precision: int) -> None:
        """Show numbers with ``precision`` digits."""
        put(self.proto.text.precision, "value", precision)

    @chained
    def chars_per_line(self, num: int = 20) -> None:
        """Wrap lines after ``num`` characters."""
        put(self.proto.text.chars_per_line, "value", num)

    @chained
    def fixed(self, fixed: Any = True) -> None:
        """Use a fixed precision for numbers when ``fixed`` is true."""
        put(self.proto.text.fixed, "value", _flag_text(fixed))

    @chained
    def billboard(self, billboard: Any = True) -> None:
        """Turn the characters to face the camera when ``billboard`` is true."""
        put(self.proto.text.billboard, "value", _flag_text(billboard))

    @chained
    def align(self, alignment: str = "") -> None:
        """Align the text horizontally on its position: "left", "center", "right", or "" (unaligned).

        Raises:
            TypeError: ``alignment`` is not a str.
            ValueError: any other text.
        """
        strict("alignment", alignment, str)
        if alignment not in _ALIGN:
            raise ValueError("alignment can only be one of '', 'left', 'center', or 'right'")
        put(self.proto.text.align, "value", alignment)

    @chained
    def valign(self, alignment: str = "") -> None:
        """Align the text vertically on its position: "top", "middle", "bottom", or "" (unaligned).

        Raises:
            TypeError: ``alignment`` is not a str.
            ValueError: any other text.
        """
        strict("alignment", alignment, str)
        if alignment not in _VALIGN:
            raise ValueError("alignment can only be one of '', 'top', 'middle', or 'bottom'")
        put(self.proto.text.valign, "value", alignment)

    @chained
    def text(self, text: Any) -> None:
        """Set the content: a str, or a number of any kind (sent as a number).

        Any other value prints "Could not handle text with type ..." and changes nothing.
        """
        if isinstance(text, str):
            put(self.proto.text, "str_text", text)
        elif isinstance(text, numbers.Number):
            put(self.proto.text, "num_text", text)
        else:
            print(f"Could not handle text with type {type(text).__name__}")

    def clone(self) -> Text:
        """A second handle on the same envelope (same identity, name and pending payload)."""
        return _copy.copy(self)
