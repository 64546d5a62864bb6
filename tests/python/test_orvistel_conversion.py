"""How the _orvistel ops turn a payload value into samples.

The window op with a fresh FIFO hands the converted samples straight back as
``window``, so it is the reader used here.
"""

from __future__ import annotations

import math
from decimal import Decimal
from fractions import Fraction

import pytest
import tavrel

import quorvane._orvistel  # noqa: F401  (registers the ops)
from float_bits import assert_same_floats


class IndexOnly:
    def __index__(self) -> int:
        return 3


class FloatOnly:
    def __float__(self) -> float:
        return 0.25


class FloatRaises:
    def __float__(self) -> float:
        raise ValueError("not a number after all")


class SubFloat(float):
    pass


class IterOnly:
    def __iter__(self):
        return iter([1.0, 2.0])


def numbers_then(*items):
    yield from items


def converted(value, fifo_id):
    payload = {"sampleChunk": value, "fifoId": fifo_id}
    tavrel.run_op("fifo_window_buffer", payload)
    return payload


# Each case builds its value afresh, since some are one-shot iterators.
CONVERSIONS = [
    pytest.param(lambda: None, [], id="none"),
    pytest.param(lambda: [1.0, 2.5], [1.0, 2.5], id="list-of-floats"),
    pytest.param(lambda: [1.0, 2], [1.0, 2.0], id="list-float-then-int"),
    pytest.param(lambda: [True, False], [1.0, 0.0], id="list-of-bools"),
    pytest.param(lambda: (1, 2.5), [1.0, 2.5], id="tuple"),
    pytest.param(lambda: (), [], id="empty-tuple"),
    pytest.param(lambda: [], [], id="empty-list"),
    pytest.param(lambda: range(3), [0.0, 1.0, 2.0], id="range"),
    pytest.param(lambda: bytearray(b"\x01\x02"), [1.0, 2.0], id="bytearray"),
    pytest.param(lambda: [SubFloat(1.5), IndexOnly(), FloatOnly()], [1.5, 3.0, 0.25],
                 id="float-subclass-index-float-dunder"),
    pytest.param(lambda: [math.nan, math.inf, -math.inf, -0.0], [math.nan, math.inf, -math.inf, -0.0],
                 id="nan-inf-negative-zero"),
    pytest.param(lambda: [Fraction(1, 2)], [0.5], id="list-of-fraction"),
    pytest.param(lambda: {1.0}, [1.0], id="set"),
    pytest.param(lambda: frozenset([2]), [2.0], id="frozenset"),
    pytest.param(lambda: {1: "a", 2: "b"}.keys(), [1.0, 2.0], id="dict-keys-of-numbers"),
    pytest.param(lambda: {"a": 1.0, "b": 2}.values(), [1.0, 2.0], id="dict-values"),
    pytest.param(lambda: {"a": 1.0}.keys(), [], id="dict-keys-of-str"),
    pytest.param(lambda: {"a": 1.0}.items(), [], id="dict-items"),
    pytest.param(lambda: map(float, [1, 2]), [1.0, 2.0], id="map"),
    pytest.param(lambda: zip([1, 2]), [], id="zip-of-tuples"),
    pytest.param(lambda: "1.5", [], id="str"),
    pytest.param(lambda: b"\x01\x02", [], id="bytes"),
    pytest.param(lambda: {"a": 1}, [], id="dict"),
    pytest.param(lambda: [1, "x"], [], id="list-with-str"),
    pytest.param(lambda: [1.0, "x"], [], id="list-float-then-str"),
    pytest.param(lambda: [1, None], [], id="list-with-none"),
    pytest.param(lambda: [[1, 2]], [], id="nested-list"),
    pytest.param(lambda: [complex(1, 2)], [], id="list-with-complex"),
    pytest.param(lambda: [10**400], [], id="list-with-huge-int"),
    pytest.param(lambda: [FloatRaises()], [], id="list-float-dunder-raises"),
    pytest.param(lambda: reversed([1.0]), [], id="reversed"),
    pytest.param(lambda: filter(None, [1.0]), [], id="filter"),
    pytest.param(lambda: IterOnly(), [], id="class-with-only-iter"),
    pytest.param(lambda: 3, [3.0], id="int"),
    pytest.param(lambda: 2.5, [2.5], id="float"),
    pytest.param(lambda: True, [1.0], id="bool"),
    pytest.param(lambda: -1, [-1.0], id="negative-int"),
    pytest.param(lambda: Fraction(1, 2), [0.5], id="fraction"),
    pytest.param(lambda: Decimal("1.5"), [1.5], id="decimal"),
    pytest.param(lambda: 10**400, [], id="huge-int"),
    pytest.param(lambda: complex(1, 2), [], id="complex"),
    pytest.param(lambda: FloatRaises(), [], id="float-dunder-raises"),
    pytest.param(lambda: object(), [], id="plain-object"),
]


@pytest.mark.parametrize(("make", "expected"), CONVERSIONS)
def test_value_converts_to_samples(make, expected, fifo_id):
    value = make()
    payload = converted(value, fifo_id)
    assert_same_floats(payload["window"], expected)
    assert payload["sampleChunk"] is value


def test_read_values_keep_their_contents(fifo_id):
    chunk = [1, 2.5, True]
    payload = converted(chunk, fifo_id)
    assert chunk == [1, 2.5, True]
    assert [type(x) for x in chunk] == [int, float, bool]
    assert payload["window"] is not chunk


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        pytest.param(lambda: numbers_then(1, 2), [1.0, 2.0], id="generator-of-numbers"),
        pytest.param(lambda: numbers_then(1, "x", 3), [], id="generator-refused-element"),
        pytest.param(lambda: zip([1, 2]), [], id="zip-refused"),
    ],
)
def test_drained_iterables_are_exhausted(make, expected, fifo_id):
    iterator = make()
    payload = converted(iterator, fifo_id)
    assert payload["window"] == expected
    assert list(iterator) == []


@pytest.mark.parametrize(
    ("make", "left"),
    [
        pytest.param(lambda: iter([1.0, 2.0]), [1.0, 2.0], id="list-iterator"),
        pytest.param(lambda: reversed([1.0, 2.0]), [2.0, 1.0], id="reversed"),
        pytest.param(lambda: filter(None, [1.0, 2.0]), [1.0, 2.0], id="filter"),
    ],
)
def test_plain_iterators_are_refused_without_being_advanced(make, left, fifo_id):
    iterator = make()
    assert converted(iterator, fifo_id)["window"] == []
    assert list(iterator) == left


def test_iterable_class_is_not_iterated(fifo_id):
    calls = []

    class Counted:
        def __iter__(self):
            calls.append("iter")
            return iter([1.0])

    assert converted(Counted(), fifo_id)["window"] == []
    assert calls == []


class Marker(Exception):
    pass


def generator_that_raises():
    yield 1.0
    raise Marker("from the generator")


def fail(_):
    raise Marker("from map's function")


class LenRaises:
    def __getitem__(self, index):
        return 1.0

    def __len__(self):
        raise Marker("from __len__")


RAISING_VALUES = [
    pytest.param(generator_that_raises, id="generator"),
    pytest.param(lambda: map(fail, [1]), id="map-function"),
    pytest.param(LenRaises, id="sequence-len"),
]


@pytest.mark.parametrize("make", RAISING_VALUES)
def test_error_while_iterating_propagates_from_window_op(make, fifo_id):
    tavrel.run_op("fifo_window_buffer", {"sampleChunk": [7.0], "fifoId": fifo_id})
    payload = {"sampleChunk": make(), "fifoId": fifo_id, "windowSize": 1}
    before = dict(payload)
    with pytest.raises(Marker):
        tavrel.run_op("fifo_window_buffer", payload)
    assert payload == before
    # the buffer was not touched: neither appended to nor trimmed to one sample
    assert converted(None, fifo_id)["window"] == [7.0]


@pytest.mark.parametrize("key", ["window", "values", "data"])
@pytest.mark.parametrize("make", RAISING_VALUES)
def test_error_while_iterating_propagates_from_average_op(make, key):
    payload = {key: make()}
    before = dict(payload)
    with pytest.raises(Marker):
        tavrel.run_op("average", payload)
    assert payload == before
