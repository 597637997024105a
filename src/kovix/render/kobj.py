"""Base of every scene object: identity, naming, transforms and the send cycle."""

from __future__ import annotations

import functools
import itertools
import os
import secrets
import sys
import threading
import time
import uuid
import weakref
from collections.abc import Callable
from typing import Any, Concatenate, ParamSpec, Protocol, Self, TypeVar, overload

from kovix.proto import kobj_pb2

# Identities are unique across the processes that share an engine: a random per-process prefix in the
# high 32 bits (below 2**31, so ids also fit a signed 64-bit number) and a process-wide counter in the
# low 32. Bundled form files use small fixed ids, below every prefix. An identity is never reused while
# the engine may still hold the object that bore it.
_COUNTER_BITS = 32
_lock = threading.Lock()
_used_prefixes: set[int] = set()
_prefix = 0
_identities = itertools.count(1)


def _new_prefix() -> None:
    global _prefix, _identities
    with _lock:
        prefix = 0
        while prefix == 0 or prefix in _used_prefixes:
            prefix = secrets.randbelow(1 << 31)
        _used_prefixes.add(prefix)
        _prefix, _identities = prefix, itertools.count(1)


def _next_identity() -> int:
    count = next(_identities)
    if count >= 1 << _COUNTER_BITS:
        _new_prefix()
        return _next_identity()
    return _prefix << _COUNTER_BITS | count


def _after_fork() -> None:
    # A forked child shares the parent's engine but not its counter: give it a prefix of its own.
    global _lock
    _lock = threading.Lock()
    _new_prefix()


_new_prefix()
os.register_at_fork(after_in_child=_after_fork)


def _time_text() -> str:
    now = time.time_ns() // 1000
    seconds = now // 1_000_000 + (now % 1_000_000) / 1_000_000
    return repr(float(seconds))


class WireEnvelope:
    """An envelope already in wire form (its bytes), read like the envelope it was made from.

    Lets an object hand over a large payload without first copying it into a message: the bytes
    decode to the full envelope (an extra occurrence of a payload message merges into the first).
    """

    __slots__ = ("data", "envelope")

    def __init__(self, envelope: kobj_pb2.Kobj, data: bytes) -> None:
        self.envelope = envelope
        self.data = data

    @classmethod
    def with_files(cls, envelope: kobj_pb2.Kobj, payload: str, field: str, files: Any) -> WireEnvelope:
        """``envelope`` plus the (header, body) ``files`` as values of the bytes field ``field`` of its
        payload ``payload``: each body is copied once, into the bytes that go out."""
        payload_field = envelope.DESCRIPTOR.fields_by_name[payload]
        file_tag = _tag(payload_field.message_type.fields_by_name[field].number)
        parts = []
        for header, body in files:
            parts += [file_tag, varint(len(header) + memoryview(body).nbytes), header, body]
        size = sum(memoryview(part).nbytes for part in parts)
        head = [envelope.SerializeToString(), _tag(payload_field.number), varint(size)]
        return cls(envelope, b"".join(head + parts))

    def SerializeToString(self) -> bytes:
        return self.data

    def __getattr__(self, name: str) -> Any:
        return getattr(self.envelope, name)


def field_span(data: bytes, number: int) -> tuple[int, int, int] | None:
    """Where the top-level length-delimited field ``number`` lies in the encoded message ``data``:
    (start of its tag, start of its content, end of its content); None when it is absent."""
    pos = 0
    while pos < len(data):
        start = pos
        key, pos = _read_varint(data, pos)
        kind = key & 7
        if kind == 0:
            _, pos = _read_varint(data, pos)
        elif kind == 1:
            pos += 8
        elif kind == 5:
            pos += 4
        elif kind == 2:
            size, pos = _read_varint(data, pos)
            if key >> 3 == number:
                return start, pos, pos + size
            pos += size
        else:
            raise ValueError(f"data: unexpected wire type {kind} at byte {start}")
    return None


def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7


def _tag(number: int) -> bytes:
    return varint(number << 3 | 2)  # a length-delimited field


def varint(value: int) -> bytes:
    """``value`` (not negative) as a protocol-buffer varint."""
    out = bytearray()
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _copy_of(message: Any) -> kobj_pb2.Kobj:
    if isinstance(message, WireEnvelope):
        return kobj_pb2.Kobj.FromString(message.data)
    copy = kobj_pb2.Kobj()
    copy.CopyFrom(message)
    return copy


# A message's memory (protobuf's arena) is freed only with the message: every value ever written into an
# envelope stays until then, cleared or not. Once an object has sent _RENEW_SENDS updates or _RENEW_BYTES
# bytes since its envelope was last renewed, it takes a fresh copy of it, and so do its clones (they share
# it and its count), unless something else holds the envelope or a part of it: writes through such a
# reference (a script keeping `proto`) would miss the fresh copy, and protobuf cannot give a message a fresh
# arena in place, so that envelope keeps growing.
_RENEW_SENDS = 256
_RENEW_BYTES = 1 << 20


class _Written:
    """What an envelope has sent since it was last renewed: updates and bytes."""

    __slots__ = ("sends", "size")

    def __init__(self) -> None:
        self.sends = self.size = 0


def _refs(value: Any) -> int:
    return sys.getrefcount(value)


def _refs_of_one_holder() -> int:
    value = kobj_pb2.Kobj()
    return _refs(value)


_ONE_HOLDER = _refs_of_one_holder()  # what _refs tells of a value held by one variable alone


@functools.cache
def _repeated_fields(descriptor: Any) -> tuple[tuple[str, bool, bool], ...]:
    """(name, holds messages, is a map) of each repeated field of a message type."""
    fields = []
    for field in descriptor.fields:
        if field.is_repeated:
            entry = field.message_type
            is_map = entry is not None and entry.GetOptions().map_entry
            if is_map:
                entry = entry.fields_by_name["value"].message_type
            fields.append((field.name, entry is not None, is_map))
    return tuple(fields)


def _parts_held(message: Any) -> bool:
    """Whether anything holds a sub-message or a repeated field of ``message`` (at any depth).

    A held part that is unset holds its parent, so it shows at the nearest part that is set.
    """
    for name, holds_messages, is_map in _repeated_fields(message.DESCRIPTOR):
        values = getattr(message, name)
        if _refs(values) > _ONE_HOLDER:
            return True
        if holds_messages:
            for key in list(values) if is_map else range(len(values)):
                part = values[key]
                if _refs(part) > _ONE_HOLDER or _parts_held(part):
                    return True
    present = [f.name for f, _ in message.ListFields() if f.message_type is not None and not f.is_repeated]
    for name in present:
        part = getattr(message, name)
        if _refs(part) > _ONE_HOLDER or _parts_held(part):
            return True
    return False


_P = ParamSpec("_P")
_R = TypeVar("_R")
_R_co = TypeVar("_R_co", covariant=True)
_K = TypeVar("_K")


class ChainedSetter(Protocol[_P]):
    """Static type of a ``chained`` setter: called on an object, it returns that object's own type."""

    @overload
    def __get__(self, obj: None, owner: type[Any]) -> Callable[Concatenate[Any, _P], Any]: ...
    @overload
    def __get__(self, obj: _K, owner: type[Any]) -> Callable[_P, _K]: ...


class ChainedValue(Protocol[_P, _R_co]):
    """Static type of a ``chained`` method that may return a value instead of the object."""

    @overload
    def __get__(self, obj: None, owner: type[Any]) -> Callable[Concatenate[Any, _P], Any]: ...
    @overload
    def __get__(self, obj: _K, owner: type[Any]) -> Callable[_P, _R_co | _K]: ...


@overload
def chained(
    method: Callable[Concatenate[Any, _P], None],
) -> ChainedSetter[_P]: ...
@overload
def chained(method: Callable[Concatenate[Any, _P], _R | None]) -> ChainedValue[_P, _R]: ...
def chained(method: Callable[..., Any]) -> Any:
    """Decorate a setter for the fluent style.

    A call whose method returns None returns the object itself, after sending it when the object's
    auto-update flag is on (see ``Kobj.auto_update``); a method that returns a value returns that value.
    """

    @functools.wraps(method)
    def wrapper(self: Kobj, *args: Any, **kwargs: Any) -> Any:
        result = method(self, *args, **kwargs)
        if result is not None:
            return result
        self._do_auto_update()
        return self

    return wrapper


class Kobj:
    """Base of every scene object and scene command.

    A scene object holds an envelope (``proto``) with only what changed since its last send: setters write
    into it, ``update()`` sends it through the connection ``socket`` and clears it again. ``copy`` is the
    envelope as last sent (None before the first send) and ``name`` the unique name.

    Args:
        nsocket: the connection to the engine (``Context.socket``); every send goes through it.
        basetype: the type name sent to the engine, by convention the class name.
    """

    def __init__(self, nsocket: Any = None, basetype: str = "object") -> None:
        self.socket = nsocket
        self._auto_update = False
        if basetype == "debug":
            raise ValueError("type 'debug' cannot be constructed as a scene object")
        self.proto = kobj_pb2.Kobj()
        self.proto.id = _next_identity()
        self.proto.type = basetype
        self.proto.opcode = kobj_pb2.DEFAULT
        self.name = ""
        self.set_random_unique_name()
        self._copy: kobj_pb2.Kobj | None = None
        self._copy_encoded: bytes | None = None
        self._written = _Written()  # shared with the clones, as the envelope is
        self._handles: weakref.WeakSet[Kobj] | None = None  # this object and its clones, once it has one

    @property
    def copy(self) -> kobj_pb2.Kobj | None:
        """The envelope as it was when the last send began; shares nothing with ``proto``."""
        if self._copy_encoded is not None:
            # Decoded on first read from the bytes the connection sent, instead of copied on every send.
            self._copy = kobj_pb2.Kobj.FromString(self._copy_encoded)
            self._copy_encoded = None
        return self._copy

    @copy.setter
    def copy(self, value: kobj_pb2.Kobj | None) -> None:
        self._copy, self._copy_encoded = value, None

    def __copy__(self) -> Self:
        # A shallow copy shares the very last-sent copy, so decode it before the two part.
        self.copy  # noqa: B018
        twin = self.__class__.__new__(self.__class__)
        twin.__dict__.update(self.__dict__)
        handles = self._handles
        if handles is None:  # the first clone: from now on, the handles on the envelope renew it together
            handles = weakref.WeakSet([self])
            self._handles = twin._handles = handles
        handles.add(twin)
        return twin

    def _keep_sent_copy(self, message: Any) -> int:
        """Keep ``message`` as ``copy`` and return its size in bytes.

        Nothing changes the envelope between the start of a send and the connection's return, so the copy
        taken now is the one of the send's start; a connection that can tell the bytes it sent spares
        encoding them again."""
        encoded = getattr(self.socket, "encoded", None)
        sent = encoded(message) if callable(encoded) else None
        if isinstance(message, WireEnvelope):
            sent = message.data
        if not isinstance(sent, bytes):
            sent = message.SerializeToString()
        self._copy, self._copy_encoded = None, sent
        return len(sent)

    @classmethod
    def get_type(cls) -> str:
        """The class name, the type the engine knows the object by."""
        return cls.__name__

    def set_random_unique_name(self) -> None:
        """Give the object a fresh unique name: class name, time stamp and 8 random hex digits."""
        name = f"{self.get_type()}_{_time_text()}{uuid.uuid4().hex[:8]}"
        self.set_name(None, name)

    def set_name(self, context: Any, name: str) -> Self:
        """Rename the object (an empty name is ignored); sent with the next update.

        Raises:
            ValueError: another object of ``context.objects`` already has ``name``.
        """
        if not name:
            return self
        self.name = name
        self.proto.name = name
        if not context:
            return self
        for obj in context.objects.values():
            if obj is self:
                continue
            if obj.get_name() == name:
                raise ValueError("Name already assigned to an object in the context")
        return self

    def get_name(self) -> str:
        """The object's unique name."""
        return self.name

    def _yield_data(self) -> kobj_pb2.Kobj:
        """The envelope a send hands over: ``proto``, or a per-send envelope built from it."""
        return self.proto

    def _clear_data(self) -> None:
        raise NotImplementedError("Must override clear data!")

    def _clear_kobj(self) -> Self:
        self.proto.opcode = kobj_pb2.DEFAULT
        del self.proto.filepath[:]
        self.proto.transformation.clear()
        return self

    def _clear(self) -> Self:
        self._clear_data()
        self._clear_kobj()
        return self

    def _render(self, debug: bool = False, keep_copy: bool = False) -> int:
        """Send the envelope, then clear it; the size of what was sent when ``keep_copy``, else 0."""
        message = self._yield_data()
        size = 0
        try:
            reply = self.socket.add_to_q(message, debug)
        finally:
            if keep_copy:
                size = self._keep_sent_copy(message)
        self._clear()
        if reply:
            self._receive(reply)
        return size

    def _receive(self, kobj: kobj_pb2.Kobj) -> None:
        return None

    def update(self, debug: bool = False) -> Self:
        """Send what changed since the last send, then clear it; the engine's answer reaches the object.

        With ``debug`` the call blocks until the engine releases the script.
        """
        size = self._render(debug, keep_copy=True)
        self.proto.ClearField("panel_id")
        written = self._written
        written.sends += 1
        written.size += size
        if written.sends >= _RENEW_SENDS or written.size >= _RENEW_BYTES:
            written.sends = written.size = 0
            self._renew_envelope()
        return self

    def _renew_envelope(self) -> None:
        """Take a fresh copy of the envelope, freeing the memory of all earlier sends, for this object and
        every clone that shares it; unless anything else holds the envelope or a part of it."""
        proto = self.proto
        # (getattr, not __dict__: reading an object's __dict__ makes every later attribute access slower)
        sharing = [handle for handle in self._handles or (self,) if getattr(handle, "proto", None) is proto]
        if _refs(proto) > _ONE_HOLDER + len(sharing) or _parts_held(proto):
            return
        fresh = proto.__class__()
        fresh.CopyFrom(proto)
        for handle in sharing:
            handle.proto = fresh

    def debug(self) -> Self:
        """Send with opcode STOP and block until the engine releases the script."""
        self.copy = _copy_of(self._yield_data())
        self.proto.opcode = kobj_pb2.STOP
        try:
            self._render(True)
        finally:
            # A failed debug send must not turn the next plain send into another one.
            self.proto.opcode = kobj_pb2.DEFAULT
        return self

    def delete(self) -> None:
        """Remove the object from the engine (opcode REMOVE)."""
        self.proto.opcode = kobj_pb2.REMOVE
        self.update()

    def _set_transform(self, key: str, x: float, y: float, z: float, w: float = 0) -> None:
        vec = kobj_pb2.Vec4(x=x, y=y, z=z, w=w)
        self.proto.transformation[key].CopyFrom(vec)

    @chained
    def position(self, x: float = 0, y: float = 0, z: float = 0) -> None:
        """Place the object in its panel's scene coordinates."""
        self._set_transform("position", x, y, z)

    @chained
    def scale(self, x: float = 1, y: float = 1, z: float = 1) -> None:
        """Scale the object along each axis."""
        self._set_transform("scale", x, y, z)

    @chained
    def rotation(self, x: float = 0, y: float = 0, z: float = 0) -> None:
        """Rotate the object by Euler angles in radians about x, y and z."""
        self._set_transform("rotation", x, y, z)

    @chained
    def quaternion(self, x: float = 0, y: float = 0, z: float = 0, w: float = 1) -> None:
        """Rotate the object by a quaternion (x, y, z, w)."""
        self._set_transform("quaternion", x, y, z, w)

    @chained
    def send_to(self, panel_kobj: Kobj) -> None:
        """Put the object into ``panel_kobj`` (a ``Panel``) with its next update."""
        self.proto.panel_id.value = panel_kobj.proto.id

    @chained
    def add_kobj(self, kobj: Kobj) -> None:
        """Put ``kobj`` into this panel with ``kobj``'s next update."""
        kobj.send_to(self)

    @chained
    def auto_update(self, auto: Any = True) -> None:
        """When on, every chained setter sends the object at once."""
        self._auto_update = auto

    def _do_auto_update(self) -> Self:
        if self._auto_update:
            self.update()
        return self
