"""Form: a query about the engine's scene tree, and the engine's answer to it."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from kovix.proto import kobj_pb2
from kovix.render._args import put
from kovix.render.kobj import Kobj
from kovix.utils import wait_until


class Form(Kobj):
    """A query about the engine's scene tree, and the engine's answer to it.

    The form names the kind of node the engine is to find (``type``, e.g. "vertex"); ``update()`` sends the
    query and the answer arrives with the engine's reply. Read it with ``get_values`` / ``get_words`` (which
    wait for it), ``get_subforms`` and ``get_parent``. An answer lives until the next send.

    Args:
        nsocket: the connection to the engine (``ctx.socket``).
        type: kind of scene-tree node to find.
        get_child_data: also return the data of the nodes the found node owns.
    """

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
        """Remove the form from the engine at once, query pending or not."""
        # The removal goes out now, query pending or not; it never waits for the next query.
        self.proto.opcode = kobj_pb2.REMOVE
        Kobj.update(self)

    def has_received(self) -> bool:
        """True when an answer from the last send is stored."""
        return self.received is not None

    def get_received_data(self) -> kobj_pb2.Kobj | None:
        """The engine's whole reply envelope (a ``Kobj`` carrying a form), or None."""
        return self.received

    def get_values(self, timeout: float = 10) -> Sequence[float] | None:
        """The numbers of the found node, waiting up to ``timeout`` s for the answer (None: none came)."""
        if wait_until(self.has_received, timeout):
            return self.received.form.values
        return None

    def get_words(self, timeout: float = 10) -> Sequence[str] | None:
        """The texts of the found node, waiting up to ``timeout`` s for the answer (None: none came)."""
        if wait_until(self.has_received, timeout):
            return self.received.form.words
        return None

    def get_subforms(self) -> Sequence[Any]:
        """The forms of the nodes the found node owns (needs an answer: call after ``get_values``)."""
        return self.received.form.subforms

    def get_parent(self) -> str:
        """The name of the found node's parent (needs an answer: call after ``get_values``)."""
        return self.received.form.parent_name

    def _type(self, type: str) -> None:
        if not isinstance(type, str):
            raise TypeError("type needs to be a string")
        self.proto.form.type = type

    def _get_children_data(self, get_data: bool = False) -> None:
        put(self.proto.form, "has_subform_data", get_data)
