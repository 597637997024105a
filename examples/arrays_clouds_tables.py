"""Arrays, a point cloud, a 3-D point set and a table.

- `ArrayView` sends NumPy arrays as NPY bytes (or `.npy` file paths for the engine to read).
- `DotCloud` sends the absolute path of a point-cloud file; the engine reads las, laz, xml, obj, gltf,
  glb and ply files. Here a tiny ASCII ply is written first.
- `SolidChart` shows 3-D points; `set_3Dpoints` takes an N x 3 array of (x, y, z) and exchanges the
  second and third coordinates (the engine's Y is up), `set_points` keeps the axes as given.
- `Table` sends the path of a CSV file; the engine reads it.

Run with `python examples/arrays_clouds_tables.py`; it starts the bundled engine when none answers.
"""

from __future__ import annotations

import os
import tempfile

import numpy as np

import kovix
from kovix.render.arrayview import ArrayView
from kovix.render.dotcloud import DotCloud
from kovix.render.solidchart import SolidChart
from kovix.render.table import Table


def write_ply(path: str, points: np.ndarray) -> None:
    with open(path, "w") as handle:
        handle.write(f"ply\nformat ascii 1.0\nelement vertex {len(points)}\n")
        handle.write("property float x\nproperty float y\nproperty float z\nend_header\n")
        for x, y, z in points:
            handle.write(f"{x:.4f} {y:.4f} {z:.4f}\n")


def write_csv(path: str) -> None:
    with open(path, "w") as handle:
        handle.write("layer,params\nconv1,224\nconv2,4624\nfc,330\n")


def main(directory: str) -> None:
    rng = np.random.default_rng(0)
    spiral = np.linspace(0, 4 * np.pi, 200)
    points = np.stack([np.cos(spiral), spiral / (4 * np.pi), np.sin(spiral)], axis=1)
    cloud_path = os.path.join(directory, "spiral.ply")
    write_ply(cloud_path, points)
    table_path = os.path.join(directory, "layers.csv")
    write_csv(table_path)

    ctx = kovix.Context().launch()
    try:
        board = ctx.panel("data", width=1.0, height=1.0, navigation="3d")
        board.update()

        weights = ArrayView(ctx.socket, data=[rng.normal(size=(8, 8)), rng.normal(size=(16,))])
        board.add_kobj(weights.position(-4, 2, 0))
        weights.update()

        cloud = DotCloud(ctx.socket, cloud_path).point_size(0.05).point_is_circle(True)
        board.add_kobj(cloud.position(0, 2, 0))
        cloud.update()

        surface = SolidChart(ctx.socket).set_3Dpoints(points).position(4, 2, 0)
        board.add_kobj(surface)
        surface.update()

        table = Table(ctx.socket, table_path).header(0)
        board.add_kobj(table.position(0, -2, 0))
        table.update()
    finally:
        ctx.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as workdir:
        main(workdir)
