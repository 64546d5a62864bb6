"""The fifo_window_buffer and average ops of quorvane._orvistel.

The op's FIFO buffers live as long as the interpreter, so every in-process
test works on a FIFO name of its own.
"""

from __future__ import annotations

import math
import statistics
import uuid
from decimal import Decimal
from fractions import Fraction

import pytest
import tavrel

import quorvane._orvistel  # noqa: F401  (registers the ops)
from quorvane import _mirelda

SIX = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def window_op(**payload):
    tavrel.run_op("fifo_window_buffer", payload)
    return payload


def average_op(**payload):
    tavrel.run_op("average", payload)
    return payload


# --- window size -------------------------------------------------------------


@pytest.mark.parametrize(
    ("sizes", "expected"),
    [
        pytest.param({"windowSize": 3}, SIX[-3:], id="windowSize-3"),
        pytest.param({"window_size": 4}, SIX[-4:], id="window_size-alone"),
        pytest.param({"windowSize": 2, "window_size": 4}, SIX[-2:], id="windowSize-first"),
        pytest.param({"windowSize": None, "window_size": 4}, SIX, id="windowSize-none-hides-window_size"),
        pytest.param({}, SIX, id="absent"),
        pytest.param({"windowSize": 0}, SIX, id="zero"),
        pytest.param({"windowSize": -3}, SIX, id="negative"),
        pytest.param({"windowSize": 2.0}, SIX, id="float"),
        pytest.param({"windowSize": "4"}, SIX, id="str"),
        pytest.param({"windowSize": None}, SIX, id="none"),
        pytest.param({"window_size": "x"}, SIX, id="window_size-str"),
        pytest.param({"windowSize": 2**31}, SIX, id="int32-overflow"),
        pytest.param({"windowSize": -(2**31) - 1}, SIX, id="int32-underflow"),
        pytest.param({"windowSize": 2**64 + 2}, SIX, id="uint64-wrap"),
        pytest.param({"windowSize": 2**31 - 1}, SIX, id="int32-max"),
        pytest.param({"windowSize": True}, SIX[-1:], id="true"),
        pytest.param({"windowSize": Fraction(5, 1)}, SIX[-5:], id="fraction"),
        pytest.param({"windowSize": Decimal("3")}, SIX[-3:], id="decimal"),
    ],
)
def test_window_size(sizes, expected, fifo_id):
    payload = window_op(sampleChunk=SIX, fifoId=fifo_id, **sizes)
    assert payload["window"] == expected


# --- which samples are read --------------------------------------------------


@pytest.mark.parametrize(
    ("sources", "expected"),
    [
        pytest.param({"sampleChunk": [1], "values": [2], "data": [3]}, [1.0], id="sampleChunk-first"),
        pytest.param({"values": [2], "data": [3]}, [2.0], id="values-next"),
        pytest.param({"data": [3]}, [3.0], id="data-last"),
        pytest.param({"sampleChunk": [], "values": [2]}, [], id="empty-sampleChunk-decides"),
        pytest.param({"sampleChunk": None, "values": [2]}, [], id="none-sampleChunk-decides"),
        pytest.param({"values": "x", "data": [3]}, [], id="refused-values-decides"),
        pytest.param({}, [], id="no-sample-keys"),
    ],
)
def test_sample_key_precedence(sources, expected, fifo_id):
    assert window_op(fifoId=fifo_id, **sources)["window"] == expected


# --- the FIFO ------------------------------------------------------------------


def test_buffer_accumulates_and_trims(fifo_id):
    first = window_op(fifoId=fifo_id, sampleChunk=[1, 2, 3], windowSize=4)["window"]
    assert first == [1.0, 2.0, 3.0]
    assert window_op(fifoId=fifo_id, sampleChunk=[4, 5], windowSize=4)["window"] == [2.0, 3.0, 4.0, 5.0]
    # a smaller window with no samples trims the stored buffer, not just the answer
    assert window_op(fifoId=fifo_id, windowSize=2)["window"] == [4.0, 5.0]
    assert window_op(fifoId=fifo_id, windowSize=10)["window"] == [4.0, 5.0]
    # lists handed out earlier are snapshots
    assert first == [1.0, 2.0, 3.0]


def test_window_is_a_new_list_of_floats(fifo_id):
    old = ["kept"]
    payload = window_op(fifoId=fifo_id, sampleChunk=(1, True), window=old)
    assert payload["window"] == [1.0, 1.0]
    assert all(type(x) is float for x in payload["window"])
    assert old == ["kept"]
    assert type(payload["window"]) is list


@pytest.mark.parametrize("spelling", [str.encode, lambda s: bytearray(s.encode())], ids=["bytes", "bytearray"])
def test_bytes_fifo_id_names_the_same_buffer(spelling, fifo_id):
    window_op(fifoId=fifo_id, sampleChunk=[1.5])
    assert window_op(fifoId=spelling(fifo_id), sampleChunk=[2.5])["window"] == [1.5, 2.5]


def test_non_ascii_fifo_id_is_utf8(fifo_id):
    name = fifo_id + "-\u00e9\u4e2d"
    window_op(fifoId=name, sampleChunk=[1.0])
    assert window_op(fifoId=name.encode("utf-8"))["window"] == [1.0]


@pytest.mark.parametrize("bad", [7, None, 1.5, ["x"]], ids=["int", "none", "float", "list"])
def test_unusable_fifo_id_is_an_error(bad, fifo_id):
    payload = {"fifoId": bad, "sampleChunk": [1.0]}
    with pytest.raises(tavrel.OpError) as info:
        tavrel.run_op("fifo_window_buffer", payload)
    assert info.value.cpp_type == "pybind11::cast_error"
    assert info.value.op == "fifo_window_buffer"
    assert payload == {"fifoId": bad, "sampleChunk": [1.0]}


def test_default_fifo_and_failed_ids_in_fresh_interpreter(run_python):
    # "default" is shared by every caller of this process, so it is looked at
    # only in an interpreter of its own.
    result = run_python(
        """
        import tavrel
        import quorvane._orvistel

        def window(**payload):
            tavrel.run_op("fifo_window_buffer", payload)
            return payload.get("window")

        seen = {"first": window(sampleChunk=[1.0])}
        for bad in (7, None):
            try:
                window(fifoId=bad, sampleChunk=[99.0])
            except tavrel.OpError as error:
                seen[repr(bad)] = error.cpp_type
        seen["named"] = window(fifoId="default", sampleChunk=[2.0])
        seen["again"] = window()
        emit(seen)
        """
    )
    assert result.result == {
        "first": [1.0],
        "7": "pybind11::cast_error",
        "None": "pybind11::cast_error",
        "named": [1.0, 2.0],
        "again": [1.0, 2.0],
    }


def test_op_buffers_are_separate_from_mirelda(run_python):
    # reset_all_fifos would also empty the buffers of tests running here
    result = run_python(
        """
        import tavrel
        import quorvane._orvistel
        from quorvane import _mirelda

        def window(**payload):
            tavrel.run_op("fifo_window_buffer", payload)
            return payload["window"]

        seen = {}
        seen["op"] = window(fifoId="shared", sampleChunk=[1.0, 2.0])
        seen["mirelda"] = _mirelda.fifo_window_buffer([9.0], 0, "shared")
        seen["mirelda-default"] = _mirelda.fifo_window_buffer([8.0], 0)
        _mirelda.reset_fifo("shared")
        seen["after-reset"] = window(fifoId="shared")
        _mirelda.reset_all_fifos()
        seen["after-reset-all"] = window(fifoId="shared", sampleChunk=[3.0])
        seen["op-default"] = window()
        emit(seen)
        """
    )
    assert result.result == {
        "op": [1.0, 2.0],
        "mirelda": [9.0],
        "mirelda-default": [8.0],
        "after-reset": [1.0, 2.0],
        "after-reset-all": [1.0, 2.0, 3.0],
        "op-default": [],
    }


def test_mirelda_reset_leaves_op_buffer_in_process(fifo_id):
    window_op(fifoId=fifo_id, sampleChunk=[4.0])
    assert _mirelda.fifo_window_buffer([5.0], 0, fifo_id) == [5.0]
    _mirelda.reset_fifo(fifo_id)
    assert window_op(fifoId=fifo_id)["window"] == [4.0]


# --- average -----------------------------------------------------------------


def population_se(values, mean):
    n = len(values)
    return math.sqrt(math.fsum((x - mean) ** 2 for x in values) / n / n)


def test_arithmetic_mean_and_standard_error():
    payload = average_op(window=[1, 2, 3, 4])
    assert payload["mean"] == statistics.fmean([1, 2, 3, 4]) == 2.5
    assert payload["se"] == math.sqrt(statistics.pvariance([1, 2, 3, 4]) / 4) == math.sqrt(0.3125)
    assert payload["standardError"] == payload["se"]
    assert payload["stats"] == {"mean": payload["mean"], "se": payload["se"], "standardError": payload["se"]}


def test_results_are_written_in_order_into_a_new_stats_dict():
    old_stats = {"old": 1}
    payload = {"window": [2.0, 4.0], "stats": old_stats}
    tavrel.run_op("average", payload)
    assert list(payload) == ["window", "stats", "mean", "se", "standardError"]
    assert list(payload["stats"]) == ["mean", "se", "standardError"]
    assert payload["stats"] is not old_stats
    assert old_stats == {"old": 1}
    assert all(type(payload[key]) is float for key in ("mean", "se", "standardError"))


def test_earlier_results_are_replaced_and_inputs_kept():
    window, values, data = [10.0, 20.0], [1.0], [2.0]
    payload = average_op(window=window, values=values, data=data, mean="old", se=None, standardError=[])
    assert payload["mean"] == 15.0
    assert payload["se"] == payload["standardError"] == math.sqrt(statistics.pvariance(window) / 2)
    assert payload["window"] is window and window == [10.0, 20.0]
    assert payload["values"] is values and values == [1.0]
    assert payload["data"] is data and data == [2.0]


@pytest.mark.parametrize(
    ("sources", "used"),
    [
        pytest.param({"window": [1, 2, 3, 4], "values": [9]}, [1, 2, 3, 4], id="window-first"),
        pytest.param({"values": [1, 2], "data": [5]}, [1, 2], id="values-before-data"),
        pytest.param({"window": [], "values": [5.0]}, [], id="empty-window-hides-values"),
        pytest.param({"window": None, "values": [1, 2]}, [], id="none-window-hides-values"),
        pytest.param({"window": [], "data": [2, 4]}, [2, 4], id="empty-window-then-data"),
        pytest.param({"window": "x", "values": [1, 2], "data": [7]}, [7], id="refused-window-then-data"),
        pytest.param({"values": [], "data": [2, 4]}, [2, 4], id="empty-values-then-data"),
        pytest.param({"data": 6}, [6], id="data-number"),
        pytest.param({}, [], id="nothing"),
    ],
)
def test_average_sample_sources(sources, used):
    payload = average_op(**sources)
    if used:
        mean = statistics.fmean(used)
        expected = {"mean": mean, "se": population_se(used, mean)}
    else:
        expected = {"mean": 0.0, "se": 0.0}
    assert payload["mean"] == pytest.approx(expected["mean"], rel=1e-15)
    assert payload["se"] == pytest.approx(expected["se"], rel=1e-15)
    assert payload["standardError"] == payload["se"]


VALUES = [1.0, 2.0, 4.0, 8.5]


@pytest.mark.parametrize(
    ("method", "reference"),
    [
        pytest.param({}, statistics.fmean, id="default-arithmetic"),
        pytest.param({"mode": "harmonic"}, statistics.harmonic_mean, id="mode-harmonic"),
        pytest.param({"averageMethod": "HarMonic"}, statistics.harmonic_mean, id="harmonic-any-case"),
        pytest.param({"averageMethod": "GEOMETRIC"}, statistics.geometric_mean, id="geometric-any-case"),
        pytest.param({"averageMethod": "harmonic", "mode": "geometric"}, statistics.harmonic_mean,
                     id="averageMethod-before-mode"),
        pytest.param({"averageMethod": "weighted"}, statistics.fmean, id="weighted-is-arithmetic"),
        pytest.param({"mode": "Weighted"}, statistics.fmean, id="weighted-any-case"),
        pytest.param({"averageMethod": "median"}, statistics.fmean, id="unknown-is-arithmetic"),
        pytest.param({"averageMethod": ""}, statistics.fmean, id="empty-is-arithmetic"),
    ],
)
def test_average_methods(method, reference):
    payload = average_op(window=VALUES, **method)
    mean = reference(VALUES)
    assert payload["mean"] == pytest.approx(mean, rel=1e-14)
    # the standard error is taken about the chosen mean
    assert payload["se"] == pytest.approx(population_se(VALUES, mean), rel=1e-14)
    assert payload["stats"] == {"mean": payload["mean"], "se": payload["se"], "standardError": payload["se"]}


def test_weighted_is_exactly_the_arithmetic_mean():
    values = [0.1, 0.2, 0.7, 1e-3]
    assert average_op(window=values, averageMethod="weighted")["mean"] == average_op(window=values)["mean"]


@pytest.mark.parametrize(
    "method",
    [
        pytest.param({"averageMethod": None}, id="averageMethod-none"),
        pytest.param({"averageMethod": 7}, id="averageMethod-int"),
        pytest.param({"mode": None}, id="mode-none"),
        pytest.param({"averageMethod": None, "mode": "harmonic"}, id="no-fallback-to-mode"),
    ],
)
@pytest.mark.parametrize("sources", [{"window": [1.0, 2.0]}, {}], ids=["with-values", "no-values"])
def test_unusable_method_is_an_error(method, sources):
    payload = {**sources, **method}
    before = dict(payload)
    with pytest.raises(tavrel.OpError) as info:
        tavrel.run_op("average", payload)
    assert info.value.cpp_type == "pybind11::cast_error"
    assert info.value.op == "average"
    assert payload == before


@pytest.mark.parametrize("window", [[1.0, 0.0], [-2.0, 3.0]], ids=["zero", "negative"])
def test_geometric_mean_of_non_positive_values_is_an_error(window):
    payload = {"mode": "geometric", "window": window, "mean": "kept"}
    before = dict(payload)
    with pytest.raises(tavrel.OpError) as info:
        tavrel.run_op("average", payload)
    assert str(info.value) == "geometric mean is only defined for positive values"
    assert info.value.cpp_type == "std::invalid_argument"
    assert payload == before


def test_geometric_mean_of_nothing_is_zero():
    payload = average_op(mode="geometric")
    assert payload["stats"] == {"mean": 0.0, "se": 0.0, "standardError": 0.0}
    assert (payload["mean"], payload["se"], payload["standardError"]) == (0.0, 0.0, 0.0)


def test_window_then_average_on_one_buffer():
    name = f"test-{uuid.uuid4().hex}"
    payload = tavrel.run_pipeline(
        ["fifo_window_buffer", "average"], {"fifoId": name, "sampleChunk": [3, 1, 4, 1, 5], "windowSize": 4}
    )
    assert payload["window"] == [1.0, 4.0, 1.0, 5.0]
    assert payload["mean"] == statistics.fmean([1, 4, 1, 5])
    assert payload["se"] == pytest.approx(math.sqrt(statistics.pvariance([1, 4, 1, 5]) / 4), rel=1e-15)
