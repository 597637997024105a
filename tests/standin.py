"""What a stand-in engine (a pyzmq ROUTER in a test) needs to speak the link's numbered frames."""

from __future__ import annotations

import struct

from kovix.proto import engine_pb2

INCARNATION = 7
_TAGGED = struct.Struct("<7sQ")


def split(frames: list[bytes]) -> tuple[int, list[bytes]]:
    """The number of a request and its own frames (0 and the frames as they are when unnumbered).

    The number leads the first frame: alone in it, or ahead of a small envelope.
    """
    if frames and len(frames[0]) >= _TAGGED.size and frames[0].startswith(b"kovix.R"):
        first = frames[0][_TAGGED.size :]
        return _TAGGED.unpack_from(frames[0])[1], ([first] if first else []) + frames[1:]
    return 0, frames


def answer(number: int, reply: engine_pb2.Reply | None = None, incarnation: int = INCARNATION) -> bytes:
    """The bytes of an answer to request ``number``: ``reply`` (else a plain "done") and the numbers."""
    body = reply.SerializeToString() if reply is not None else b""
    return body + engine_pb2.Reply(number=number, incarnation=incarnation).SerializeToString()
