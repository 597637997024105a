"""Scene object: a point cloud that the engine reads from a file."""

from __future__ import annotations

import copy as _copy
import os
from typing import Any

from kovix.render.kobj import Kobj, chained

_PER_SEND = ("elevation_texture", "particle_texture", "point_is_circle", "point_is_deep", "point_size")


class DotCloud(Kobj):
    """A point cloud that the engine reads from a file: las, laz, xml, obj, gltf, glb or ply.

    The object never opens the file: it sends its absolute path (``obj``). Points held in an array go to
    ``SolidChart`` instead. The texture and point settings go out with the next send only.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        filepath: the point-cloud file, as for ``obj``.

    Raises:
        TypeError: ``filepath`` is not a path.
    """

    def __init__(self, nsocket: Any, filepath: str | os.PathLike[str] | None = None) -> None:
        super().__init__(nsocket, DotCloud.get_type())
        if filepath is not None:
            self.obj(filepath)

    def _clear_data(self) -> None:
        # Clearing must not select the payload of an object that never wrote one.
        if not self.proto.HasField("dotcloud"):
            return
        payload = self.proto.dotcloud
        for field in _PER_SEND:
            payload.ClearField(field)

    @chained
    def obj(self, filepath: str | os.PathLike[str] = "") -> None:
        """Add the point-cloud file the engine is to read (las, laz, xml, obj, gltf, glb or ply).

        The path is sent absolute; the object checks neither the format nor that the file exists.

        Raises:
            TypeError: ``filepath`` is not a path (points held in an array go to ``SolidChart``).
        """
        if not isinstance(filepath, (str, os.PathLike)):
            raise TypeError(
                "filepath: expected the path (str or os.PathLike) of a point-cloud file, "
                f"got {type(filepath).__name__}; to show points held in an array use SolidChart.set_3Dpoints"
            )
        self.proto.filepath.append(os.path.abspath(filepath))

    @chained
    def elevation_texture(self, filepath: str | os.PathLike[str] = "") -> None:
        """Colour each point by its height from the vertical image at ``filepath``."""
        self.proto.dotcloud.elevation_texture.value = os.path.abspath(filepath)

    @chained
    def particle_texture(self, filepath: str | os.PathLike[str] = "") -> None:
        """Draw the image at ``filepath`` in place of each point."""
        self.proto.dotcloud.particle_texture.value = os.path.abspath(filepath)

    @chained
    def point_is_circle(self, is_circle: Any = False) -> None:
        """Draw points as circles (true) or squares."""
        self.proto.dotcloud.point_is_circle.value = 1.0 if is_circle else 0.0

    @chained
    def point_is_deep(self, is_deep: Any = False) -> None:
        """Shade the points (true) or not."""
        self.proto.dotcloud.point_is_deep.value = 1.0 if is_deep else 0.0

    @chained
    def point_size(self, size: float = 0.1) -> None:
        """Set the point size; 0, negative or NaN sizes become 0.1."""
        self.proto.dotcloud.point_size.value = size if size > 0 else 0.1

    def clone(self) -> DotCloud:
        """A second handle on the same envelope (same identity), under a new unique name."""
        clone = _copy.copy(self)
        clone.set_random_unique_name()
        return clone
