"""Which Python arguments quorvane._mirelda converts, to what, and which it refuses."""

from __future__ import annotations

import array
import collections
import collections.abc
import math
import uuid
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from float_bits import assert_same_float, assert_same_floats
from quorvane import _mirelda

INCOMPATIBLE = "incompatible function arguments"


def read_back(samples) -> list[float]:
    """The doubles a sample list converted to, as a fresh FIFO hands them back."""
    name = f"read-back-{uuid.uuid4().hex}"
    try:
        return _mirelda.fifo_window_buffer(samples, 0, name)
    finally:
        _mirelda.reset_fifo(name)


def serial_sum(values) -> float:
    total = 0.0
    for value in values:
        total += value
    return total


# --- helper types ------------------------------------------------------------


class IndexOnly:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class FloatOnly:
    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value


class SubFloat(float):
    pass


class SubList(list):
    pass


class SubTuple(tuple):
    pass


class ReversingList(list):
    """Iterates backwards: shows that a list subclass is read through iteration, not its storage."""

    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


class MySequence(collections.abc.Sequence):
    def __init__(self, items) -> None:
        self._items = list(items)

    def __getitem__(self, index):
        return self._items[index]

    def __len__(self) -> int:
        return len(self._items)


class IterableOnly:
    def __iter__(self):
        return iter([1.0, 2.0])


# --- sample lists: containers ------------------------------------------------

# (id, factory, expected doubles in order). Factories make a fresh object per call,
# since generators and map objects are used up by a conversion.
ACCEPTED_CONTAINERS = [
    ("list_of_floats", lambda: [1.5, -2.0, 3.25], [1.5, -2.0, 3.25]),
    ("tuple_of_floats", lambda: (1.5, -2.0, 3.25), [1.5, -2.0, 3.25]),
    ("empty_list", lambda: [], []),
    ("empty_tuple", lambda: (), []),
    ("list_of_ints", lambda: [1, -2, 3], [1.0, -2.0, 3.0]),
    ("float_then_int", lambda: [1.0, 2], [1.0, 2.0]),
    ("floats_then_int_tuple", lambda: (0.5, 0.25, 7), [0.5, 0.25, 7.0]),
    ("int_then_floats", lambda: [3, 0.5, 0.25], [3.0, 0.5, 0.25]),
    ("list_subclass", lambda: SubList([1.5, 2.5]), [1.5, 2.5]),
    ("tuple_subclass", lambda: SubTuple((1.5, 2.5)), [1.5, 2.5]),
    ("list_subclass_own_iter", lambda: ReversingList([1.0, 2.0, 4.0]), [4.0, 2.0, 1.0]),
    ("float_subclass_elements", lambda: [SubFloat(1.5), SubFloat(-0.25)], [1.5, -0.25]),
    ("float_then_float_subclass", lambda: [1.0, SubFloat(2.5), 3.0], [1.0, 2.5, 3.0]),
    ("range", lambda: range(2, 6), [2.0, 3.0, 4.0, 5.0]),
    ("bytearray", lambda: bytearray(b"\x01\x02\xff"), [1.0, 2.0, 255.0]),
    ("deque", lambda: collections.deque([0.5, 1.5]), [0.5, 1.5]),
    ("array_d", lambda: array.array("d", [0.5, -1.5]), [0.5, -1.5]),
    ("numpy_array", lambda: np.array([0.5, -1.5]), [0.5, -1.5]),
    ("abc_sequence", lambda: MySequence([4.0, 5]), [4.0, 5.0]),
    ("generator", lambda: (x / 2 for x in range(3)), [0.0, 0.5, 1.0]),
    ("set", lambda: {2.5}, [2.5]),
    ("frozenset", lambda: frozenset({-3.5}), [-3.5]),
    ("dict_keys", lambda: {1.5: "a", 2.5: "b"}.keys(), [1.5, 2.5]),
    ("dict_values", lambda: {"a": 1.5, "b": 2}.values(), [1.5, 2.0]),
    ("empty_dict_items", lambda: {}.items(), []),
    ("map", lambda: map(float, ["1.5", "2.5"]), [1.5, 2.5]),
    ("empty_zip", lambda: zip(), []),
]

# Every function that takes a sample list, with how to check what it made of one.
SAMPLE_CONSUMERS = ["vector_sum", "fifo_samples", "average_values", "average_weights"]


def consume(consumer: str, samples):
    if consumer == "vector_sum":
        return _mirelda.vector_sum(samples)
    if consumer == "fifo_samples":
        return read_back(samples)
    if consumer == "average_values":
        return _mirelda.average(samples).mean
    if consumer == "average_weights":
        return _mirelda.average([1.0, 2.0, 4.0], "weighted", samples).mean
    raise AssertionError(consumer)


def expected_from(consumer: str, doubles: list[float]):
    if consumer == "vector_sum":
        return serial_sum(doubles)
    if consumer == "fifo_samples":
        return doubles
    if consumer == "average_values":
        return serial_sum(doubles) / len(doubles) if doubles else 0.0
    if consumer == "average_weights":
        values = [1.0, 2.0, 4.0]
        if len(doubles) != len(values):
            return serial_sum(values) / 3
        weight_sum = serial_sum(doubles)
        if weight_sum == 0.0:
            return 0.0
        return serial_sum(w * x for w, x in zip(doubles, values)) / weight_sum
    raise AssertionError(consumer)


@pytest.mark.parametrize("consumer", SAMPLE_CONSUMERS)
@pytest.mark.parametrize(
    ("factory", "doubles"),
    [case[1:] for case in ACCEPTED_CONTAINERS],
    ids=[case[0] for case in ACCEPTED_CONTAINERS],
)
def test_accepted_sample_lists(consumer, factory, doubles):
    actual = consume(consumer, factory())
    expected = expected_from(consumer, doubles)
    if consumer == "fifo_samples":
        assert_same_floats(actual, expected)
    else:
        assert_same_float(actual, expected)


def test_three_weights_are_used_as_weights():
    # Guards the average_weights consumer above: three weights of the right length take effect.
    assert_same_float(_mirelda.average([1.0, 2.0, 4.0], "weighted", [0, 0, 1]).mean, 4.0)


REFUSED_SAMPLE_LISTS = [
    ("str", lambda: "12"),
    ("empty_str", lambda: ""),
    ("bytes", lambda: b"\x01\x02"),
    ("empty_bytes", lambda: b""),
    ("dict", lambda: {1.0: 2.0}),
    ("lone_float", lambda: 1.0),
    ("lone_int", lambda: 3),
    ("none", lambda: None),
    ("list_iterator", lambda: iter([1.0])),
    ("other_iterable", IterableOnly),
    ("object", object),
    ("dict_items", lambda: {1.0: 2.0}.items()),
    ("zip_of_tuples", lambda: zip([1.0], [2.0])),
    ("str_element", lambda: ["1.0"]),
    ("float_then_str", lambda: [1.0, 2.0, "3"]),
    ("float_then_none", lambda: (1.0, None)),
    ("none_element", lambda: [None]),
    ("int_too_large", lambda: [10**400]),
    ("float_then_int_too_large", lambda: [1.0, 10**400]),
    ("complex_element", lambda: [1j]),
    ("nested_list", lambda: [[1.0]]),
    ("bytes_element", lambda: [b"1"]),
    ("generator_of_str", lambda: (s for s in ["a"])),
    ("set_of_str", lambda: {"a"}),
]


# None is refused as a sample list everywhere except as weights, where it means "no weights".
REFUSED_SAMPLE_CALLS = [
    pytest.param(consumer, factory, id=f"{name}-{consumer}")
    for name, factory in REFUSED_SAMPLE_LISTS
    for consumer in SAMPLE_CONSUMERS
    if not (name == "none" and consumer == "average_weights")
]


@pytest.mark.parametrize(("consumer", "factory"), REFUSED_SAMPLE_CALLS)
def test_refused_sample_lists(consumer, factory):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        consume(consumer, factory())


class Boom(Exception):
    pass


@pytest.mark.parametrize("consumer", SAMPLE_CONSUMERS)
def test_generator_error_propagates_unchanged(consumer):
    error = Boom("raised while draining")

    def samples():
        yield 1.0
        raise error

    with pytest.raises(Boom) as caught:
        consume(consumer, samples())
    assert caught.value is error


def test_generator_is_drained_even_when_an_element_is_refused():
    seen = []

    def samples():
        for item in ["bad", 1.0, 2.0]:
            seen.append(item)
            yield item

    with pytest.raises(TypeError, match=INCOMPATIBLE):
        _mirelda.vector_sum(samples())
    assert seen == ["bad", 1.0, 2.0]


# --- sample lists: elements --------------------------------------------------

ACCEPTED_ELEMENTS = [
    ("float", 1.5, 1.5),
    ("negative_zero", -0.0, -0.0),
    ("nan", math.nan, math.nan),
    ("inf", math.inf, math.inf),
    ("minus_inf", -math.inf, -math.inf),
    ("subnormal", 5e-324, 5e-324),
    ("max_double", 1.7976931348623157e308, 1.7976931348623157e308),
    ("int", 7, 7.0),
    ("negative_int", -(2**63), -9.223372036854775808e18),
    ("int_beyond_uint64", 2**64 + 1, 1.8446744073709552e19),
    ("int_rounded", 2**53 + 1, 9007199254740992.0),
    ("int_1e308", 10**308, 1e308),
    ("true", True, 1.0),
    ("false", False, 0.0),
    ("fraction", Fraction(1, 3), 1 / 3),
    ("decimal", Decimal("0.1"), 0.1),
    ("numpy_float32", np.float32(0.1), 0.10000000149011612),
    ("numpy_float64", np.float64(-2.5), -2.5),
    ("numpy_int64", np.int64(-5), -5.0),
    ("index_only", IndexOnly(12), 12.0),
    ("float_only", FloatOnly(0.75), 0.75),
    ("float_subclass", SubFloat(6.5), 6.5),
]

# Where the element sits decides which conversion route reads it: alone in a
# list, after exact floats (the fast route gives up midway), or in a tuple.
LAYOUTS = {
    "alone": (lambda x: [x], []),
    "after_floats": (lambda x: [0.5, -1.0, x], [0.5, -1.0]),
    "before_floats": (lambda x: [x, 0.5], None),
    "tuple_after_float": (lambda x: (2.0, x), [2.0]),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize(
    ("element", "expected"),
    [case[1:] for case in ACCEPTED_ELEMENTS],
    ids=[case[0] for case in ACCEPTED_ELEMENTS],
)
def test_accepted_elements(layout, element, expected):
    build, prefix = LAYOUTS[layout]
    doubles = [expected, 0.5] if prefix is None else [*prefix, expected]
    assert_same_floats(read_back(build(element)), doubles)


# --- window_size ---------------------------------------------------------------

ACCEPTED_WINDOWS = [
    ("zero_keeps_all", 0, 0),
    ("one", 1, 1),
    ("three", 3, 3),
    ("true", True, 1),
    ("false", False, 0),
    ("numpy_int64", np.int64(2), 2),
    ("numpy_uint64", np.uint64(4), 4),
    ("index_only", IndexOnly(2), 2),
    ("uint64_max", 2**64 - 1, 2**64 - 1),
]


@pytest.mark.parametrize(
    ("window", "kept"),
    [case[1:] for case in ACCEPTED_WINDOWS],
    ids=[case[0] for case in ACCEPTED_WINDOWS],
)
def test_accepted_window_sizes(fifo_id, window, kept):
    samples = [1.0, 2.0, 3.0, 4.0, 5.0]
    expected = samples if kept == 0 else samples[-kept:]
    assert_same_floats(_mirelda.fifo_window_buffer(samples, window, fifo_id), expected)


REFUSED_WINDOWS = [
    ("float", 3.0),
    ("float_zero", 0.0),
    ("float_fraction", 2.5),
    ("float_inf", math.inf),
    ("numpy_float64", np.float64(2.0)),
    ("negative", -1),
    ("very_negative", -(2**64)),
    ("two_to_64", 2**64),
    ("str", "2"),
    ("none", None),
    ("list", [2]),
]


@pytest.mark.parametrize(
    "window",
    [case[1] for case in REFUSED_WINDOWS],
    ids=[case[0] for case in REFUSED_WINDOWS],
)
def test_refused_window_sizes(window):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        _mirelda.fifo_window_buffer([1.0], window, "never-created")


# --- strings -------------------------------------------------------------------

REFUSED_STRINGS = [
    ("none", None),
    ("int", 1),
    ("float", 1.0),
    ("lone_surrogate", "\ud800"),
    ("list", ["default"]),
]

STRING_TAKERS = {
    "fifo_id": lambda s: _mirelda.fifo_window_buffer([1.0], 0, s),
    "method": lambda s: _mirelda.average([1.0], s),
    "reset_fifo": lambda s: _mirelda.reset_fifo(s),
}


@pytest.mark.parametrize("taker", list(STRING_TAKERS))
@pytest.mark.parametrize(
    "text",
    [case[1] for case in REFUSED_STRINGS],
    ids=[case[0] for case in REFUSED_STRINGS],
)
def test_refused_strings(taker, text):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        STRING_TAKERS[taker](text)


# --- call shapes -----------------------------------------------------------------

REFUSED_CALLS = [
    ("vector_sum_by_keyword", lambda: _mirelda.vector_sum(seq=[1.0])),
    ("vector_sum_by_arg0", lambda: _mirelda.vector_sum(arg0=[1.0])),
    ("vector_sum_no_args", lambda: _mirelda.vector_sum()),
    ("vector_sum_two_args", lambda: _mirelda.vector_sum([1.0], [2.0])),
    ("fifo_missing_window", lambda: _mirelda.fifo_window_buffer([1.0])),
    ("fifo_unknown_keyword", lambda: _mirelda.fifo_window_buffer([1.0], 1, fifo="x")),
    ("fifo_four_args", lambda: _mirelda.fifo_window_buffer([1.0], 1, "x", "y")),
    ("average_no_args", lambda: _mirelda.average()),
    ("average_four_args", lambda: _mirelda.average([1.0], "weighted", [1.0], None)),
    ("average_unknown_keyword", lambda: _mirelda.average([1.0], weight=[1.0])),
    ("average_values_twice", lambda: _mirelda.average([1.0], values=[1.0])),
    ("reset_fifo_no_args", lambda: _mirelda.reset_fifo()),
    ("reset_all_fifos_with_arg", lambda: _mirelda.reset_all_fifos("default")),
]


@pytest.mark.parametrize(
    "call",
    [case[1] for case in REFUSED_CALLS],
    ids=[case[0] for case in REFUSED_CALLS],
)
def test_refused_calls(call):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        call()


def test_keywords_by_their_names(fifo_id):
    assert_same_floats(
        _mirelda.fifo_window_buffer(new_samples=[1.0, 2.0], window_size=1, fifo_id=fifo_id), [2.0]
    )
    result = _mirelda.average(weights=[0.0, 1.0], method="weighted", values=[3.0, 5.0])
    assert_same_float(result.mean, 5.0)
    assert _mirelda.reset_fifo(fifo_id=fifo_id) is None
    assert_same_floats(_mirelda.fifo_window_buffer([], 0, fifo_id), [])

