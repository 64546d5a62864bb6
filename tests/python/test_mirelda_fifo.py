"""The named FIFO windows of quorvane._mirelda."""

from __future__ import annotations

import math
import uuid

import pytest
from hypothesis import given
from hypothesis import strategies as st

from float_bits import assert_same_floats
from quorvane import _mirelda

fifo = _mirelda.fifo_window_buffer


def test_default_buffer_walkthrough(clean_fifos):
    assert_same_floats(fifo([1, 2, 3], 2), [2.0, 3.0])
    # An empty update with window 0 trims nothing and keeps the buffer.
    assert_same_floats(fifo([], 0), [2.0, 3.0])
    assert_same_floats(fifo([4.0], 0, "default"), [2.0, 3.0, 4.0])
    assert _mirelda.reset_fifo("default") is None
    assert_same_floats(fifo([], 0), [])
    assert_same_floats(fifo([5.0], 3), [5.0])


def test_window_trims_oldest_after_appending(fifo_id):
    assert_same_floats(fifo([1.0, 2.0], 3, fifo_id), [1.0, 2.0])
    assert_same_floats(fifo([3.0, 4.0], 3, fifo_id), [2.0, 3.0, 4.0])
    # A smaller window later trims what earlier calls kept.
    assert_same_floats(fifo([], 1, fifo_id), [4.0])
    # A larger window does not bring anything back.
    assert_same_floats(fifo([5.0], 10, fifo_id), [4.0, 5.0])


def test_window_smaller_than_one_update(fifo_id):
    assert_same_floats(fifo([1.0, 2.0, 3.0, 4.0, 5.0], 2, fifo_id), [4.0, 5.0])


def test_values_are_stored_bit_for_bit(fifo_id):
    samples = [-0.0, math.nan, math.inf, -math.inf, 5e-324, -1.7976931348623157e308]
    assert_same_floats(fifo(samples, 0, fifo_id), samples)
    assert_same_floats(fifo([], 0, fifo_id), samples)


def test_returned_lists_are_new_copies(fifo_id):
    first = fifo([1.0, 2.0], 0, fifo_id)
    first.append(99.0)
    first[0] = -1.0
    second = fifo([], 0, fifo_id)
    assert_same_floats(second, [1.0, 2.0])
    assert second is not fifo([], 0, fifo_id)


def test_buffers_are_independent_by_name(fifo_id):
    other = fifo_id + "-other"
    try:
        fifo([1.0], 0, fifo_id)
        fifo([2.0], 0, other)
        assert_same_floats(fifo([], 0, fifo_id), [1.0])
        assert_same_floats(fifo([], 0, other), [2.0])
    finally:
        _mirelda.reset_fifo(other)


def test_reset_fifo_resets_only_that_buffer(fifo_id):
    other = fifo_id + "-other"
    try:
        fifo([1.0], 0, fifo_id)
        fifo([2.0], 0, other)
        assert _mirelda.reset_fifo(fifo_id) is None
        assert_same_floats(fifo([], 0, fifo_id), [])
        assert_same_floats(fifo([], 0, other), [2.0])
    finally:
        _mirelda.reset_fifo(other)


def test_reset_of_unknown_name_is_harmless(fifo_id):
    fifo([1.0], 0, fifo_id)
    assert _mirelda.reset_fifo(fifo_id + "-never-used") is None
    assert_same_floats(fifo([], 0, fifo_id), [1.0])


def test_reset_all_fifos(clean_fifos):
    fifo([1.0], 0, "a")
    fifo([2.0], 0, "b")
    fifo([3.0], 0)
    assert _mirelda.reset_all_fifos() is None
    for name in ("a", "b", "default"):
        assert_same_floats(fifo([], 0, name), [])


# (id, name used to fill, name used to read, same buffer?)
NAME_CASES = [
    ("bytes_is_str", "default", b"default", True),
    ("bytearray_is_str", "default", bytearray(b"default"), True),
    ("utf8_bytes_is_str", "caf\u00e9", "caf\u00e9".encode("utf-8"), True),
    ("latin1_bytes_differ", "caf\u00e9", "caf\u00e9".encode("latin-1"), False),
    ("case_matters", "default", "DEFAULT", False),
    ("spaces_matter", "default", "default ", False),
    ("nul_is_part_of_name", "a", "a\x00b", False),
    ("nul_suffix_differs", "a", "a\x00", False),
    ("empty_name", "", "", True),
]


@pytest.mark.parametrize(
    ("fill_name", "read_name", "same"),
    [case[1:] for case in NAME_CASES],
    ids=[case[0] for case in NAME_CASES],
)
def test_buffer_names(clean_fifos, fill_name, read_name, same):
    fifo([1.0, 2.0], 0, fill_name)
    assert_same_floats(fifo([], 0, read_name), [1.0, 2.0] if same else [])


def test_reset_accepts_bytes_name(clean_fifos):
    fifo([1.0], 0, "named")
    _mirelda.reset_fifo(b"named")
    assert_same_floats(fifo([], 0, "named"), [])


class Boom(Exception):
    pass


def _raising_samples():
    yield 7.0
    raise Boom("while draining")


# Calls that must fail before anything reaches the store.
REFUSED_UPDATES = [
    ("bad_window", lambda name: fifo([9.0], -1, name), TypeError),
    ("float_window", lambda name: fifo([9.0], 1.0, name), TypeError),
    ("bad_element_after_floats", lambda name: fifo([9.0, 8.0, "x"], 1, name), TypeError),
    ("bad_element_first", lambda name: fifo([None, 9.0], 0, name), TypeError),
    ("int_too_large", lambda name: fifo([9.0, 10**400], 0, name), TypeError),
    ("raising_generator", lambda name: fifo(_raising_samples(), 0, name), Boom),
    ("too_many_args", lambda name: fifo([9.0], 1, name, name), TypeError),
]


@pytest.mark.parametrize(
    ("update", "error"),
    [case[1:] for case in REFUSED_UPDATES],
    ids=[case[0] for case in REFUSED_UPDATES],
)
def test_refused_update_leaves_store_unchanged(fifo_id, update, error):
    fifo([1.0, 2.0, 3.0], 0, fifo_id)
    with pytest.raises(error):
        update(fifo_id)
    assert_same_floats(fifo([], 0, fifo_id), [1.0, 2.0, 3.0])


def test_refused_name_touches_no_buffer(clean_fifos):
    fifo([1.0, 2.0], 0)
    with pytest.raises(TypeError):
        fifo([9.0], 1, None)
    with pytest.raises(TypeError):
        fifo([9.0], 1, "\ud800")
    assert_same_floats(fifo([], 0), [1.0, 2.0])


# A sequence of updates on one buffer, checked against a plain list model.
updates = st.lists(
    st.tuples(
        st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=6),
        st.one_of(st.integers(min_value=0, max_value=8), st.just(2**64 - 1)),
    ),
    max_size=12,
)


@given(updates)
def test_updates_match_list_model(steps):
    name = f"model-{uuid.uuid4().hex}"
    model: list[float] = []
    try:
        for samples, window in steps:
            model = model + samples
            if window != 0 and len(model) > window:
                model = model[len(model) - window :]
            assert_same_floats(fifo(samples, window, name), model)
    finally:
        _mirelda.reset_fifo(name)
