"""Bit-for-bit comparison of doubles: the sign of zero counts, every NaN equals every NaN."""

from __future__ import annotations

import math
import struct


def same_float(actual: float, expected: float) -> bool:
    if math.isnan(expected):
        return isinstance(actual, float) and math.isnan(actual)
    return type(actual) is float and struct.pack("<d", actual) == struct.pack("<d", expected)


def assert_same_float(actual: float, expected: float) -> None:
    assert same_float(actual, expected), f"got {actual!r}, expected {expected!r}"


def assert_same_floats(actual: list[float], expected: list[float]) -> None:
    assert type(actual) is list, f"expected a list, got {type(actual).__name__}"
    assert len(actual) == len(expected), f"got {actual!r}, expected {expected!r}"
    assert all(same_float(a, e) for a, e in zip(actual, expected)), (
        f"got {actual!r}, expected {expected!r}"
    )
