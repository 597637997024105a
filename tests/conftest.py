"""Shared fixtures: a connection that records what is sent."""

from __future__ import annotations

from collections import deque
from typing import Any

import pytest

from kovix.proto import kobj_pb2


class RecordingSocket:
    """Stands in for the engine link: keeps each envelope as it was when handed over.

    Envelopes are serialised at hand-over, so a sender that clears the envelope
    before the connection has taken it shows up as a wrong record.
    """

    def __init__(self) -> None:
        self.sent: list[kobj_pb2.Kobj] = []
        self.debug_flags: list[bool] = []
        self.replies: deque[Any] = deque()

    def add_to_q(self, message: kobj_pb2.Kobj, debug: bool) -> Any:
        record = kobj_pb2.Kobj()
        record.ParseFromString(message.SerializeToString())
        self.sent.append(record)
        self.debug_flags.append(debug)
        return self.replies.popleft() if self.replies else None

    def reply_with(self, *replies: Any) -> None:
        """Queue replies; each send takes the next one."""
        self.replies.extend(replies)

    @property
    def last(self) -> kobj_pb2.Kobj:
        return self.sent[-1]


@pytest.fixture
def recorder() -> RecordingSocket:
    return RecordingSocket()
