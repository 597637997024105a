"""Form: a query about the engine's scene tree, and the engine's answer to it."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from kovix.proto import kobj_pb2
from kovix.render._args import put
from kovix.render.kobj import Kobj
from kovix.utils import wait_until


class Form(Kobj):
    def __init__(self, nsocket: Any, type: str = "", get_child_data: bool = False) -> None:
        super().__init__(nsocket, Form.get_type())
        if type != "":
            self._type(type)
        self._get_children_data(get_child_data)
        self.received: Any = None  # the last answer (a Kobj carrying a form), None before one

    def _clear_data(self) -> None:
        self.received = None
        self.proto.ClearField("form")

    def _receive(self, kobj: kobj_pb2.Kobj) -> None:
        self.received = kobj if kobj.WhichOneof("data") == "form" else None

    def update(self) -> Form:  # type: ignore[override]
        """Send the query; without a pending query nothing is sent."""
        if self.proto.WhichOneof("data") == "form":
            return super().update()
        return self

    def delete(self) -> None:
        # The removal goes out now, query pending or not; it never waits for the next query.
        self.proto.opcode = kobj_pb2.REMOVE
        Kobj.update(self)

    def has_received(self) -> bool:
        return self.received is not None

    def get_received_data(self) -> kobj_pb2.Kobj | None:
        return self.received

    def get_values(self, timeout: float = 10) -> Sequence[float] | None:
        if wait_until(self.has_received, timeout):
            return self.received.form.values
        return None

    def get_words(self, timeout: float = 10) -> Sequence[str] | None:
        if wait_until(self.has_received, timeout):
            return self.received.form.words
        return None

    def get_subforms(self) -> Sequence[Any]:
        return self.received.form.subforms

    def get_parent(self) -> str:
        return self.received.form.parent_name

    def _type(self, type: str) -> None:
        if not isinstance(type, str):
            raise TypeError("type needs to be a string")
        self.proto.form.type = type

    def _get_children_data(self, get_data: bool = False) -> None:
        put(self.proto.form, "has_subform_data", get_data)
