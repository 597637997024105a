"""Layout example: a panel holding a title, a CSV table, a dial and a pie chart.

Run with `python examples/layout.py` once kovix is installed; it starts the bundled engine when none answers.
"""

from __future__ import annotations

import os
import tempfile

import kovix
from kovix.render.dial import Dial
from kovix.render.pieplot import PiePlot
from kovix.render.table import Table


def write_scores(directory: str) -> str:
    path = os.path.join(directory, "scores.csv")
    with open(path, "w") as handle:
        handle.write("epoch,loss,accuracy\n")
        for epoch, (loss, accuracy) in enumerate([(1.9, 0.41), (1.1, 0.63), (0.7, 0.78), (0.5, 0.84)]):
            handle.write(f"{epoch},{loss},{accuracy}\n")
    return path


def main(directory: str) -> None:
    # The engine reads the table's file by path, so the file outlives the session.
    ctx = kovix.Context().launch()
    try:
        board = ctx.panel("training", width=0.5, height=1.0, screen_x=0.0, screen_y=0.0, navigation="2d")
        board.set_background_color((0.07, 0.07, 0.1)).set_border_alpha(0.2).set_camera(
            position=(0, 0, 12), aim=(0, 0, 0)
        )
        board.update()

        title = ctx.text("Run summary").font("roboto-mono-bold").font_size(0.6).color((0.9, 0.9, 0.9))
        title.align("center").position(0, 4.5, 0)
        board.add_kobj(title)
        title.update()

        table = Table(ctx.socket, write_scores(directory))
        table.header(0).column(["epoch", "accuracy"])
        table[-2:]  # the last two epochs
        board.add_kobj(table.position(-3, 1, 0))
        table.update()

        dial = Dial(ctx.socket).set_max(1.0).set_indicator_value(0.84).position(3, 1, 0)
        board.add_kobj(dial)
        dial.update()

        pie = PiePlot(ctx.socket).pielabels({"cat": 412, "dog": 388, "bird": 200}).position(0, -3, 0)
        board.add_kobj(pie)
        pie.update()

        # later updates carry only what changed
        dial.set_indicator_value(0.86).update()
        pie.pielabels({"bird": 240}).update()
    finally:
        ctx.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as workdir:
        main(workdir)
