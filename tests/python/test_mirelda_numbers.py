"""The numbers quorvane._mirelda computes, checked bit for bit against a plain-Python reference."""

from __future__ import annotations

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from float_bits import assert_same_float
from quorvane import _mirelda

INF = math.inf
NAN = math.nan
GEOMETRIC_ERROR = "geometric mean is only defined for positive values"


# --- reference -------------------------------------------------------------


def serial_sum(values) -> float:
    """Add in index order from +0.0, one rounding per step (no fsum, no pairwise)."""
    total = 0.0
    for value in values:
        total += value
    return total


def _method_key(method) -> bytes:
    # Lower-casing acts on the UTF-8 bytes, ASCII letters only, with no trimming.
    raw = method.encode("utf-8") if isinstance(method, str) else bytes(method)
    return raw.lower()


def _exp(x: float) -> float:
    try:
        return math.exp(x)
    except OverflowError:  # C's exp() rounds to inf instead
        return INF


def reference_average(values, method="arithmetic", weights=None) -> tuple[float, float]:
    values = [float(v) for v in values]
    if not values:
        return 0.0, 0.0
    n = float(len(values))
    key = _method_key(method)
    if weights is not None and key == b"weighted" and len(weights) == len(values):
        weights = [float(w) for w in weights]
        weight_sum = serial_sum(weights)
        if weight_sum == 0.0:
            mean = 0.0
        else:
            mean = serial_sum(w * x for w, x in zip(weights, values)) / weight_sum
    elif key == b"harmonic":
        reciprocal_sum = serial_sum(1.0 / x for x in values if x != 0.0)
        mean = 0.0 if reciprocal_sum == 0.0 else n / reciprocal_sum
    elif key == b"geometric":
        if any(x <= 0.0 for x in values):
            raise ValueError(GEOMETRIC_ERROR)
        mean = _exp(serial_sum(math.log(x) for x in values) / n)
    else:
        mean = serial_sum(values) / n
    return mean, standard_error_about(values, mean)


def standard_error_about(values: list[float], mean: float) -> float:
    """Unweighted, whatever the method: sqrt((sum of squared deviations / n) / n)."""
    n = float(len(values))
    squares = serial_sum((x - mean) * (x - mean) for x in values)
    return math.sqrt((squares / n) / n)


def assert_average(result, expected: tuple[float, float]) -> None:
    assert type(result) is _mirelda.AverageResult
    assert_same_float(result.mean, expected[0])
    assert_same_float(result.standard_error, expected[1])


# --- vector_sum ------------------------------------------------------------

VECTOR_SUM_CASES = [
    ("empty", [], 0.0),
    ("negative_zero", [-0.0], 0.0),
    ("two_negative_zeros", [-0.0, -0.0], 0.0),
    ("overflow_then_back", [1e308, 1e308, -1e308], INF),
    ("cancel_then_add", [1e308, -1e308, 1e308], 1e308),
    ("absorbed_small_term", [1.0, 1e100, -1e100], 0.0),
    ("tenths", [0.1] * 10, 0.9999999999999999),
    ("subnormals", [5e-324, 5e-324], 1e-323),
    ("inf_minus_inf", [INF, -INF], NAN),
    ("nan_first", [NAN, 1.0], NAN),
    ("nan_last", [1.0, 2.0, NAN], NAN),
    ("nan_after_inf", [INF, NAN], NAN),
    ("ints", [1, 2, 3], 6.0),
]


@pytest.mark.parametrize(
    ("values", "expected"),
    [case[1:] for case in VECTOR_SUM_CASES],
    ids=[case[0] for case in VECTOR_SUM_CASES],
)
def test_vector_sum_cases(values, expected):
    assert_same_float(_mirelda.vector_sum(values), expected)


finite_floats = st.floats(allow_nan=False, allow_infinity=False)
any_floats = st.floats(allow_nan=True, allow_infinity=True)
# Ints take the general conversion route; floats alone take the fast one.
floats_and_ints = st.one_of(finite_floats, st.integers(min_value=-(2**1000), max_value=2**1000))


@given(st.lists(finite_floats))
def test_vector_sum_finite(values):
    assert_same_float(_mirelda.vector_sum(values), serial_sum(values))


@given(st.lists(any_floats))
def test_vector_sum_with_nan_and_infinity(values):
    assert_same_float(_mirelda.vector_sum(values), serial_sum(values))


@given(st.lists(floats_and_ints))
def test_vector_sum_mixed_ints(values):
    assert_same_float(_mirelda.vector_sum(values), serial_sum(float(v) for v in values))


@given(st.lists(finite_floats))
def test_vector_sum_of_tuple(values):
    assert_same_float(_mirelda.vector_sum(tuple(values)), serial_sum(values))


# --- average: literal examples --------------------------------------------

SE_123 = math.sqrt(2 / 3 / 3)  # [1, 2, 3] about 2.0
HARMONIC_124 = 3 / 1.75  # 3 / (1 + 1/2 + 1/4)

AVERAGE_EXAMPLES = [
    ("arithmetic", [1, 2, 3, 4], "arithmetic", None, (2.5, 0.5590169943749475)),
    ("harmonic_zero_skipped", [0, 2], "harmonic", None, (4.0, math.sqrt(5))),
    ("harmonic_reciprocals_cancel", [2, -2], "harmonic", None, (0.0, math.sqrt(2))),
    ("harmonic_inf", [INF], "harmonic", None, (0.0, INF)),
    ("harmonic_only_zeros", [0.0, -0.0], "harmonic", None, (0.0, 0.0)),
    ("weighted", [1, 2, 3], "weighted", [1, 1, 2], (2.25, 0.4930066485916347)),
    ("weighted_zero_weight_sum", [1, 3], "weighted", [1, -1], (0.0, math.sqrt(2.5))),
    ("weighted_without_weights", [1, 2, 3], "weighted", None, (2.0, SE_123)),
    ("weighted_empty_weights", [1, 2, 3], "weighted", [], (2.0, SE_123)),
    ("weighted_shorter_weights", [1, 2, 3], "weighted", [1, 5], (2.0, SE_123)),
    ("weighted_longer_weights", [1, 2, 3], "weighted", [1, 5, 1, 1], (2.0, SE_123)),
    ("weights_ignored_by_arithmetic", [1, 2, 3], "arithmetic", [0, 0, 9], (2.0, SE_123)),
    (
        "weights_ignored_by_harmonic",
        [1, 2, 4],
        "harmonic",
        [5, 0, 0],
        (HARMONIC_124, standard_error_about([1.0, 2.0, 4.0], HARMONIC_124)),
    ),
    ("single_value", [7.5], "arithmetic", None, (7.5, 0.0)),
]


@pytest.mark.parametrize(
    ("values", "method", "weights", "expected"),
    [case[1:] for case in AVERAGE_EXAMPLES],
    ids=[case[0] for case in AVERAGE_EXAMPLES],
)
def test_average_examples(values, method, weights, expected):
    assert_average(_mirelda.average(values, method, weights), expected)


@pytest.mark.parametrize(
    ("method", "weights"),
    [
        ("arithmetic", None),
        ("harmonic", None),
        ("geometric", None),
        ("weighted", None),
        ("weighted", []),
        ("weighted", [1.0]),
        ("unknown", None),
    ],
    ids=[
        "arithmetic",
        "harmonic",
        "geometric",
        "weighted_none",
        "weighted_empty",
        "weighted_extra",
        "unknown",
    ],
)
def test_average_of_empty_values_is_positive_zeros(method, weights):
    assert_average(_mirelda.average([], method, weights), (0.0, 0.0))


def test_average_defaults_to_arithmetic_without_weights():
    assert_average(_mirelda.average([1.0, 2.0, 6.0]), (3.0, math.sqrt(14 / 3 / 3)))


# --- average: choosing the method ------------------------------------------

# (id, method, expected key) — key is what the reference computes with.
METHOD_SPELLINGS = [
    ("lower", "harmonic", "harmonic"),
    ("upper", "HARMONIC", "harmonic"),
    ("mixed_geometric", "GeoMetric", "geometric"),
    ("mixed_weighted", "WeIgHtEd", "weighted"),
    ("bytes", b"HARMONIC", "harmonic"),
    ("bytearray", bytearray(b"Geometric"), "geometric"),
    ("leading_space", " harmonic", "arithmetic"),
    ("trailing_space", "harmonic ", "arithmetic"),
    ("trailing_newline", "geometric\n", "arithmetic"),
    ("embedded_nul", "harmonic\x00", "arithmetic"),
    ("prefix", "harmon", "arithmetic"),
    ("longer", "harmonics", "arithmetic"),
    ("empty", "", "arithmetic"),
    ("non_utf8_bytes", b"HARMONIC\xff", "arithmetic"),
    ("fullwidth_letter", "\uff28ARMONIC", "arithmetic"),
    ("dotted_capital_i", "HARMON\u0130C", "arithmetic"),
    ("unknown_name", "median", "arithmetic"),
]


@pytest.mark.parametrize(
    ("method", "key"),
    [case[1:] for case in METHOD_SPELLINGS],
    ids=[case[0] for case in METHOD_SPELLINGS],
)
def test_method_spelling(method, key):
    # Each method gives a different mean for these values and weights.
    values = [1.0, 2.0, 4.0, 8.0]
    weights = [4.0, 3.0, 2.0, 1.0]
    names = ("arithmetic", "harmonic", "geometric", "weighted")
    means = {name: reference_average(values, name, weights) for name in names}
    assert len({mean for mean, _ in means.values()}) == 4
    assert_average(_mirelda.average(values, method, weights), means[key])


# --- average: geometric refusals -------------------------------------------

NON_POSITIVE = [
    ("negative", [1.0, -1.0]),
    ("zero", [0.0]),
    ("negative_zero", [2.0, -0.0]),
    ("minus_inf", [-INF, 1.0]),
    ("negative_after_nan", [NAN, -1.0]),
    ("zero_after_nan", [3.0, NAN, 0.0]),
    ("negative_subnormal", [-5e-324]),
    ("negative_int", [-2]),
]


@pytest.mark.parametrize(
    "values", [case[1] for case in NON_POSITIVE], ids=[case[0] for case in NON_POSITIVE]
)
def test_geometric_refuses_non_positive_values(values):
    with pytest.raises(ValueError) as caught:
        _mirelda.average(values, "geometric")
    assert str(caught.value) == GEOMETRIC_ERROR


def test_geometric_of_nan_and_inf():
    assert_average(_mirelda.average([NAN, 2.0], "geometric"), (NAN, NAN))
    assert_average(_mirelda.average([INF, 2.0], "geometric"), (INF, NAN))


# --- average: random inputs -------------------------------------------------

methods = st.sampled_from(
    ["arithmetic", "harmonic", "geometric", "weighted", "Weighted", "HARMONIC"]
)


def check_against_reference(values, method, weights=None):
    try:
        expected = reference_average(values, method, weights)
    except ValueError:
        with pytest.raises(ValueError) as caught:
            _mirelda.average(values, method, weights)
        assert str(caught.value) == GEOMETRIC_ERROR
    else:
        assert_average(_mirelda.average(values, method, weights), expected)


positive_floats = st.floats(min_value=0.0, exclude_min=True, allow_infinity=False)


# Geometric over any floats checks that a value <= 0 is refused wherever NaNs are.
@pytest.mark.parametrize(
    ("method", "elements"),
    [
        ("arithmetic", finite_floats),
        ("arithmetic", any_floats),
        ("harmonic", finite_floats),
        ("harmonic", any_floats),
        ("geometric", positive_floats),
        ("geometric", any_floats),
    ],
    ids=["arithmetic", "arithmetic-nan-inf", "harmonic", "harmonic-nan-inf",
         "geometric-positive", "geometric-any"],
)
@given(data=st.data())
def test_random_lists_against_reference(method, elements, data):
    check_against_reference(data.draw(st.lists(elements, min_size=1)), method)


@pytest.mark.parametrize("elements", [finite_floats, any_floats], ids=["finite", "nan-inf"])
@given(data=st.data())
def test_weighted_random(elements, data):
    pairs = data.draw(st.lists(st.tuples(elements, elements), min_size=1))
    values = [x for x, _ in pairs]
    weights = [w for _, w in pairs]
    check_against_reference(values, "weighted", weights)


@given(
    st.lists(st.tuples(st.integers(-1000, 1000), st.integers(-3, 3)), min_size=1),
)
def test_weighted_random_small_ints(pairs):
    # Small integer weights often sum to exactly zero.
    values = [x for x, _ in pairs]
    weights = [w for _, w in pairs]
    check_against_reference(values, "weighted", weights)


@given(st.lists(finite_floats, min_size=1), methods, st.one_of(st.none(), st.lists(finite_floats)))
def test_any_method_and_weights(values, method, weights):
    check_against_reference(values, method, weights)
