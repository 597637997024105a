"""Argument checks shared by the scene objects' setters."""

from __future__ import annotations

from typing import Any


def _type_error(name: str, expected: str, value: Any) -> TypeError:
    # The same text, and the same 200-character cut of each name, as compiled argument checks give.
    name, expected, got = name[:200], expected[:200], type(value).__name__[:200]
    return TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


def strict(name: str, value: Any, expected: type) -> None:
    """Refuse ``value`` unless it is None or exactly of kind ``expected`` (a subclass is refused too)."""
    if value is not None and type(value) is not expected:
        raise _type_error(name, expected.__name__, value)


def real(name: str, value: Any) -> float:
    """``value`` as a float; anything that is not a real number is refused."""
    if isinstance(value, str | bytes | bytearray) or not hasattr(type(value), "__float__"):
        raise _type_error(name, "float", value)
    return float(value)


def put(message: Any, field: str, value: Any) -> None:
    """Write one field; a value the field cannot hold is refused before ``message`` changes.

    Assigning to a field marks its message present even when the value is then refused,
    which would send an empty wrapper or vector (meaning 0) in place of nothing.
    """
    setattr(type(message)(), field, value)
    setattr(message, field, value)


def put_xyz(vec: Any, values: Any) -> None:
    """Write x, y, z from elements 0, 1, 2, one at a time: a short sequence keeps the earlier writes."""
    put(vec, "x", values[0])
    put(vec, "y", values[1])
    put(vec, "z", values[2])
