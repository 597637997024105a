"""Recorder of the last-sent envelopes of a set of scene objects, written as a ".kvxx" file."""

from __future__ import annotations

import os
import uuid
from collections.abc import Mapping
from typing import Any

import numpy as np

from kovix.arrayview_utils import np_to_binary
from kovix.proto import kobj_pb2, snapshot_pb2


class Snapshot:
    """Recorder of the last-sent envelopes of a set of scene objects, written to a ".kvxx" file.

    Works on the script's side only; nothing is sent to the engine.

    Args:
        nsocket: the connection (kept, not used).
    """

    def __init__(self, nsocket) -> None:
        self.socket = nsocket
        self.proto = snapshot_pb2.Snapshot()

    def append(self, item: kobj_pb2.Kobj) -> None:
        """Add one envelope to the snapshot."""
        self.proto.kobj_pack.add().CopyFrom(item)

    def capture(self, objects: Mapping[Any, Any]) -> None:
        """Stamp the time and add the last-sent envelope (``copy``) of every object of ``objects``.

        Model envelopes get their ONNX model and input bytes embedded when they were sent as file paths.

        Args:
            objects: mapping whose values are scene objects, e.g. ``ctx.objects``.

        Raises:
            ValueError: an object was never sent (no ``copy``); nothing is added then.
        """
        self.proto.timestamp.GetCurrentTime()
        pairs = list(objects.items())
        unsent = [obj.get_name() for _key, obj in pairs if obj.copy is None]
        if unsent:
            raise ValueError(f"cannot capture objects that were never sent (call update() first): {unsent}")
        for _key, obj in pairs:
            env = obj.copy
            if env.type == "Onnx":
                payload = env.onnx
                if not payload.np_bytes and payload.numpy_filepath and os.path.isfile(payload.numpy_filepath):
                    array = np.load(payload.numpy_filepath, allow_pickle=False)
                    payload.np_bytes = np_to_binary(array).getvalue()
                    payload.ClearField("numpy_filepath")
                if not payload.onnx_bytes and payload.onnx_filepath:
                    import onnx

                    if os.path.isfile(payload.onnx_filepath):
                        model = onnx.load(payload.onnx_filepath)
                        payload.onnx_bytes = model.SerializeToString()
                        payload.ClearField("onnx_filepath")
            self.append(env)

    def serialize(self, filename: str = "") -> None:
        """Write the snapshot to ``filename`` + ".kvxx", or to a time-stamped name in the working directory.

        Prints "Saving <name>".

        Raises:
            TypeError: ``filename`` is not a str.
        """
        if not isinstance(filename, str):
            raise TypeError("filename needs to be a string")
        if len(filename) == 0:
            nanos = self.proto.timestamp.ToNanoseconds()
            name = f"{nanos}{uuid.uuid4().hex[:8]}.kvxx"
        else:
            name = filename + ".kvxx"
        print("Saving ", name)
        with open(name, "wb") as handle:
            handle.write(self.proto.SerializeToString())
