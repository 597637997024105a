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
        strict("mode", mode, str)
        if mode is None:
            return
        self.navigation_mode = mode
        put(self.proto.panel.navigation, "value", mode)

    @chained
    def set_depth_order(self, priority: int = 0) -> None:
        self.depth_priority = priority
        put(self.proto.panel.depth_priority, "value", priority)

    @chained
    def dynamic(self, is_dynamic: bool = True) -> None:
        put(self.proto.panel.dynamic, "value", is_dynamic)

    @chained
    def movable(self, movable: bool = False) -> None:
        put(self.proto.panel.movable, "value", movable)

    @chained
    def maximizable(self, maximizable: bool = False) -> None:
        put(self.proto.panel.maximizable, "value", maximizable)

    @chained
    def set_background_color(self, rgb: tuple | None = None) -> None:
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
        strict("image_path", image_path, str)
        if image_path is None:
            return
        self.bg_image = image_path
        put(self.proto.panel.bg_image, "value", image_path)

    @chained
    def set_background_alpha(self, alpha: float = 1.0) -> None:
        alpha = min(1.0, max(0.0, real("alpha", alpha)))
        self.bg_alpha = alpha
        put(self.proto.panel.bg_alpha, "value", alpha)

    @chained
    def remove_background(self) -> None:
        put(self.proto.panel.bg_removed, "value", True)

    @chained
    def border(self, pixels: float | None = 1.0) -> None:
        if pixels is None:
            return
        self.border_thickness = pixels
        put(self.proto.panel.border_thickness, "value", pixels)

    @chained
    def set_border_color(self, rgb: Sequence[float] | None = None) -> None:
        if rgb is None:
            return
        self.border_color = rgb
        put_xyz(self.proto.panel.border_color, rgb)

    @chained
    def set_border_alpha(self, alpha: float = 1.0) -> None:
        if 0.0 > alpha:
            alpha = 0.0
        if 1.0 < alpha:
            alpha = 1.0
        self.border_alpha = alpha
        put(self.proto.panel.border_alpha, "value", alpha)

    @chained
    def set_camera(self, position: tuple | None = None, aim: tuple | None = None) -> None:
        strict("position", position, tuple)
        strict("aim", aim, tuple)
        if position is not None:
            put_xyz(self.proto.panel.camera.position, position)
        if aim is not None:
            put_xyz(self.proto.panel.camera.aim, aim)

    @chained
    def content_brightness(self, intensity: float = 1.0) -> None:
        put(self.proto.panel.light_intensity, "value", intensity)
