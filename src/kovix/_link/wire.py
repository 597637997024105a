"""The frames of the link: numbered requests out, answers that name them back.

A request is the frame "kovix.R" + its number (8 bytes, little endian), then its own frames: one
envelope (the serialised Kobj, as it is) or "kovix.Control" and a Control. A small envelope, which the
transport copies anyway, follows its number in the same frame. The engine ends every answer
to it with that number and its incarnation (the fixed64 fields 9 and 10 of Reply, last in the encoding),
so an answer is matched without parsing the rest. A request cut short between its frames is ended with
the frame "kovix.X" + its number, which the engine answers as cancelled; that frame alone answers for a
request of which nothing went out.
"""

from __future__ import annotations

import struct
from typing import Any

from kovix.proto import engine_pb2

CONTROL_FRAME = b"kovix.Control"
REQUEST_TAG = b"kovix.R"
CANCEL_TAG = b"kovix.X"
ZERO_COPY_BYTES = 65536  # larger frames are handed to ZeroMQ without a copy

TAGGED = struct.Struct("<7sQ")  # a tag and a number: the frame ahead of a request, or ending it cancelled
TAIL = struct.Struct("<BQBQ")  # number and incarnation, each a tag byte and a fixed64
NUMBER_TAG, INCARNATION_TAG = 9 << 3 | 1, 10 << 3 | 1


def cancel_frame(number: int) -> bytes:
    return TAGGED.pack(CANCEL_TAG, number)


def control_frames(command: Any, **fields: Any) -> list[bytes]:
    return [CONTROL_FRAME, engine_pb2.Control(command=command, **fields).SerializeToString()]


PING = control_frames(engine_pb2.Control.PING)


def numbers(answer: bytes) -> tuple[int, int]:
    """The request number and engine incarnation an answer ends with; (0, 0) when it carries none (the
    answer of an engine older than this client)."""
    if len(answer) >= TAIL.size:
        tag, number, second_tag, incarnation = TAIL.unpack_from(answer, len(answer) - TAIL.size)
        if tag == NUMBER_TAG and second_tag == INCARNATION_TAG:
            return number, incarnation
    return 0, 0


def carries_more(answer: bytes) -> bool:
    """Whether a numbered answer carries anything besides its number (else it is a plain "done")."""
    return len(answer) > TAIL.size
