"""Panel: a rectangular screen area with its own content space, background, border and camera."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from kovix.render._args import put, put_xyz, real, strict
from kovix.render.kobj import Kobj, chained

_PAYLOAD_FIELDS = (
    "name",
    "width",
    "height",
    "screen_x",
    "screen_y",
    "navigation",
    "depth_priority",
    "dynamic",
    "border_thickness",
    "border_color",
    "border_alpha",
    "light_intensity",
    "camera",
    "movable",
    "resizable",
    "maximizable",
    "bg_color",
    "bg_image",
    "bg_gradient",
    "bg_alpha",
    "bg_removed",
)


class Panel(Kobj):
    """A rectangular screen area with its own content space, into which other objects and panels are put.

    Made by ``ctx.panel(name, width, height, screen_x, screen_y, navigation)``. Size and place are fractions
    of the parent panel (of the whole screen without one), from its bottom-left corner; objects inside are
    placed with ``position`` in the panel's scene coordinates, seen by its camera (at (0, 0, 10) at first).
    Put an object in with ``panel.add_kobj(obj)`` (or ``obj.send_to(panel)``) before the object's update.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        name: the panel's title.
        width, height: size as fractions of the parent's (below 0 sent as 0).
        screen_x, screen_y: the bottom-left corner as fractions of the parent's width and height.
        navigation: "static", "2d" or "3d" mouse navigation; None sends none.
        depth_priority: stacking among sibling panels, higher in front.
        is_dynamic: whether the panel can be resized and moved in the engine.
        has_border: give the panel a 1-pixel border.
        light: brightness of the content.

    Raises:
        TypeError: a size or place is not a number, or ``navigation`` is not a str.
    """

    def __init__(
        self,
        nsocket: Any,
        name: str,
        width: float,
        height: float,
        screen_x: float,
        screen_y: float,
        navigation: str | None,
        depth_priority: int,
        is_dynamic: bool = True,
        has_border: bool = True,
        light: float = 1.0,
    ) -> None:
        super().__init__(nsocket, Panel.get_type())
        self.set_panel_name(name)
        self.set_width(width)
        self.set_height(height)
        self.set_screen_X(screen_x)
        self.set_screen_Y(screen_y)
        self.set_navigation_mode(navigation)
        self.set_depth_order(depth_priority)
        self.dynamic(is_dynamic)
        if has_border:
            self.border(1.0)
        self.content_brightness(light)
        self.set_camera((0, 0, 10))

    def _clear_data(self) -> None:
        payload = self.proto.panel
        payload.SetInParent()
        for field in _PAYLOAD_FIELDS:
            payload.ClearField(field)

    @chained
    def set_panel_name(self, name: str) -> None:
        """Set the panel's title (also the name ``get_name()`` returns)."""
        self.name = name
        put(self.proto.panel, "name", name)

    @chained
    def set_width(self, width: float) -> None:
        """Set the width as a fraction of the parent panel's width (below 0 sent as 0).

        Raises:
            TypeError: ``width`` is not a number.
        """
        real("width", width)
        self.width = width
        put(self.proto.panel.width, "value", 0.0 if width < 0.0 else width)

    @chained
    def set_height(self, height: float) -> None:
        """Set the height as a fraction of the parent panel's height (below 0 sent as 0).

        Raises:
            TypeError: ``height`` is not a number.
        """
        real("height", height)
        self.height = height
        put(self.proto.panel.height, "value", 0.0 if height < 0.0 else height)

    @chained
    def set_screen_X(self, screen_x: float = 0.0) -> None:
        """Set the panel's x position as a fraction of the parent panel, from its bottom-left corner.

        Raises:
            TypeError: ``screen_x`` is not a number.
        """
        real("screen_x", screen_x)
        self.screen_X = screen_x
        put(self.proto.panel.screen_x, "value", screen_x)

    @chained
    def set_screen_Y(self, screen_y: float = 0.0) -> None:
        """Set the panel's y position as a fraction of the parent panel, from its bottom-left corner.

        Raises:
            TypeError: ``screen_y`` is not a number.
        """
        real("screen_y", screen_y)
        self.screen_Y = screen_y
        put(self.proto.panel.screen_y, "value", screen_y)

    @chained
    def set_navigation_mode(self, mode: str | None = None) -> None:
        """Set mouse navigation: "static" (none), "2d" (x and y) or "3d" (x, y and z); None changes nothing.

        Raises:
            TypeError: ``mode`` is not a str.
        """
        strict("mode", mode, str)
        if mode is None:
            return
        self.navigation_mode = mode
        put(self.proto.panel.navigation, "value", mode)

    @chained
    def set_depth_order(self, priority: int = 0) -> None:
        """Stack the panel among its siblings: higher ``priority`` is in front."""
        self.depth_priority = priority
        put(self.proto.panel.depth_priority, "value", priority)

    @chained
    def dynamic(self, is_dynamic: bool = True) -> None:
        """Let the panel be resized and moved in the engine."""
        put(self.proto.panel.dynamic, "value", is_dynamic)

    @chained
    def movable(self, movable: bool = False) -> None:
        """Let the panel be moved."""
        put(self.proto.panel.movable, "value", movable)

    @chained
    def maximizable(self, maximizable: bool = False) -> None:
        """Give the panel controls to maximise and minimise it."""
        put(self.proto.panel.maximizable, "value", maximizable)

    @chained
    def set_background_color(self, rgb: tuple | None = None) -> None:
        """Use a plain background colour; None changes nothing.

        Args:
            rgb: a tuple of red, green, blue in [0, 1].

        Raises:
            TypeError: ``rgb`` is not a tuple.
        """
        strict("rgb", rgb, tuple)
        if rgb is None:
            return
        self.bg_color = rgb
        put_xyz(self.proto.panel.bg_color, rgb)

    @chained
    def set_background_gradient(
        self,
        top_left: tuple | None = None,
        top_right: tuple | None = None,
        bottom_left: tuple | None = None,
        bottom_right: tuple | None = None,
    ) -> None:
        """Use a four-corner background gradient; a corner given as None keeps its colour.

        Args:
            top_left, top_right, bottom_left, bottom_right: tuples of red, green, blue in [0, 1].

        Raises:
            TypeError: a corner is not a tuple.
        """
        corners = {
            "top_left": top_left,
            "top_right": top_right,
            "bottom_left": bottom_left,
            "bottom_right": bottom_right,
        }
        for corner, rgb in corners.items():
            strict(corner, rgb, tuple)
        for corner, rgb in corners.items():
            if rgb is not None:
                put_xyz(getattr(self.proto.panel.bg_gradient, corner), rgb)

    @chained
    def set_background_image(self, image_path: str | None = None) -> None:
        """Stretch the image file at ``image_path`` (read by the engine) over the panel; None changes nothing.

        Raises:
            TypeError: ``image_path`` is not a str.
        """
        strict("image_path", image_path, str)
        if image_path is None:
            return
        self.bg_image = image_path
        put(self.proto.panel.bg_image, "value", image_path)

    @chained
    def set_background_alpha(self, alpha: float = 1.0) -> None:
        """Set the background's opacity, clamped to [0, 1].

        Raises:
            TypeError: ``alpha`` is not a number.
        """
        alpha = min(1.0, max(0.0, real("alpha", alpha)))
        self.bg_alpha = alpha
        put(self.proto.panel.bg_alpha, "value", alpha)

    @chained
    def remove_background(self) -> None:
        """Draw no background: for panels that only organise other panels."""
        put(self.proto.panel.bg_removed, "value", True)

    @chained
    def border(self, pixels: float | None = 1.0) -> None:
        """Set the border's thickness in pixels (a border shows above 0); None changes nothing."""
        if pixels is None:
            return
        self.border_thickness = pixels
        put(self.proto.panel.border_thickness, "value", pixels)

    @chained
    def set_border_color(self, rgb: Sequence[float] | None = None) -> None:
        """Set the border's colour (red, green, blue in [0, 1]); None changes nothing."""
        if rgb is None:
            return
        self.border_color = rgb
        put_xyz(self.proto.panel.border_color, rgb)

    @chained
    def set_border_alpha(self, alpha: float = 1.0) -> None:
        """Set the border's opacity, clamped to [0, 1]."""
        if 0.0 > alpha:
            alpha = 0.0
        if 1.0 < alpha:
            alpha = 1.0
        self.border_alpha = alpha
        put(self.proto.panel.border_alpha, "value", alpha)

    @chained
    def set_camera(self, position: tuple | None = None, aim: tuple | None = None) -> None:
        """Place the camera of the panel's content space; a point given as None stays.

        Args:
            position: tuple (x, y, z) where the camera stands.
            aim: tuple (x, y, z) of the point it looks at.

        Raises:
            TypeError: a point is not a tuple.
        """
        strict("position", position, tuple)
        strict("aim", aim, tuple)
        if position is not None:
            put_xyz(self.proto.panel.camera.position, position)
        if aim is not None:
            put_xyz(self.proto.panel.camera.aim, aim)

    @chained
    def content_brightness(self, intensity: float = 1.0) -> None:
        """Set the brightness of the panel's content (not of its background or child panels)."""
        put(self.proto.panel.light_intensity, "value", intensity)
