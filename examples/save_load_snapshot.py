"""Save the engine's scene, load it back, and write a snapshot of what the script last sent.

- `Save(ctx.socket, path)` asks the engine to write its whole scene to a ".kvx" file (sent at once).
- `ctx.load(path, panel)` shows a ".kvx" scene or form file in a panel; the returned command's
  `objects()` holds the objects the file brought, which the script can move or update.
- `Snapshot.capture(objects)` records the last-sent envelope of each object (each must have been sent);
  `serialize(name)` writes them to "<name>.kvxx" on the script's side, without the engine.

Run with `python examples/save_load_snapshot.py`; it starts the bundled engine when none answers.
"""

from __future__ import annotations

import os
import tempfile

import kovix
from kovix.save import Save
from kovix.snapshot import Snapshot


def main(directory: str) -> None:
    scene_path = os.path.join(directory, "board.kvx")
    ctx = kovix.Context().launch()
    try:
        panel = ctx.panel("saved board", width=0.5, height=1.0)
        panel.set_background_color((0.1, 0.1, 0.15)).update()
        note = ctx.text("epoch 3: loss 0.42").font_size(0.5).position(0, 2, 0)
        panel.add_kobj(note)
        note.update()
        Save(ctx.socket, scene_path)

        other = ctx.panel("loaded copy", width=0.5, height=1.0, screen_x=0.5)
        other.update()
        loaded = ctx.load(scene_path, other)
        for obj in loaded.get_objects_sorted_by_name():
            print(f"loaded {obj.proto.type} {obj.get_name()}")

        snapshot = Snapshot(ctx.socket)
        snapshot.capture({"panel": panel, "note": note})
        snapshot.serialize(os.path.join(directory, "board"))
    finally:
        ctx.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as workdir:
        main(workdir)
