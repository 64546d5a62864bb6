"""The stand-in host engine tavrel: running ops, its errors and its registry."""

from __future__ import annotations

import types
import uuid

import pytest
import tavrel

import quorvane._orvistel  # noqa: F401  (registers the ops run here)


def test_run_op_updates_and_returns_the_same_dict():
    payload = {"window": [1.0, 3.0]}
    assert tavrel.run_op("average", payload) is payload
    assert payload["mean"] == 2.0


def test_run_op_accepts_dict_subclass():
    class Payload(dict):
        pass

    payload = Payload(window=[2.0])
    assert tavrel.run_op("average", payload) is payload
    assert payload["mean"] == 2.0


def test_unknown_op_is_a_key_error_naming_it():
    name = f"no-such-op-{uuid.uuid4().hex}"
    with pytest.raises(KeyError) as info:
        tavrel.run_op(name, {})
    assert info.value.args == (name,)


@pytest.mark.parametrize(
    "payload",
    [[], None, (("window", [1.0]),), types.MappingProxyType({"window": [1.0]}), "window"],
    ids=["list", "none", "tuple", "mappingproxy", "str"],
)
def test_payload_must_be_a_dict(payload):
    with pytest.raises(TypeError):
        tavrel.run_op("average", payload)


def test_run_pipeline_runs_in_order_on_one_dict():
    name = f"test-{uuid.uuid4().hex}"
    forward = {"fifoId": name, "sampleChunk": [2.0, 6.0]}
    assert tavrel.run_pipeline(["fifo_window_buffer", "average"], forward) is forward
    assert forward["mean"] == 4.0

    # the other way round, average sees no samples yet
    backward = {"fifoId": f"test-{uuid.uuid4().hex}", "sampleChunk": [2.0, 6.0]}
    tavrel.run_pipeline(["average", "fifo_window_buffer"], backward)
    assert backward["mean"] == 0.0
    assert backward["window"] == [2.0, 6.0]


def test_run_pipeline_stops_at_the_first_failure():
    payload = {"averageMethod": 7, "window": [1.0], "handleUri": "not-csv"}
    with pytest.raises(tavrel.OpError) as info:
        tavrel.run_pipeline(["average", "csv_sink"], payload)
    assert info.value.op == "average"
    assert "status" not in payload


def test_run_pipeline_unknown_name_after_earlier_ops():
    payload = {"window": [1.0]}
    with pytest.raises(KeyError):
        tavrel.run_pipeline(["average", "no-such-op"], payload)
    assert payload["mean"] == 1.0


def test_op_error_carries_op_and_cpp_type():
    assert issubclass(tavrel.OpError, RuntimeError)
    with pytest.raises(RuntimeError) as info:
        tavrel.run_op("average", {"mode": "geometric", "window": [0.0]})
    error = info.value
    assert type(error) is tavrel.OpError
    assert error.op == "average"
    assert error.cpp_type == "std::invalid_argument"
    assert error.args == ("geometric mean is only defined for positive values",)


def test_python_error_from_op_is_reraised_as_itself():
    raised = LookupError("from inside the op")

    def samples():
        yield 1.0
        raise raised

    with pytest.raises(LookupError) as info:
        tavrel.run_op("average", {"window": samples()})
    assert info.value is raised
    assert not isinstance(info.value, tavrel.OpError)


def test_registrations_is_a_new_list_each_time():
    first = tavrel.registrations()
    first.append("not registered")
    assert "not registered" not in tavrel.registrations()
    assert {"fifo_window_buffer", "average", "csv_sink"} <= set(tavrel.registrations())


def test_fail_registrations_refuses_unknown_kind():
    with pytest.raises(ValueError):
        tavrel._fail_registrations("sometimes")


def test_capsule_name():
    capsule = tavrel._register_op_capsule
    assert type(capsule).__name__ == "PyCapsule"
    assert "tavrel.register_op_v1" in repr(capsule)


# Registers ops written in Python through the capsule, as an op module would.
REGISTER_THROUGH_CAPSULE = """
import ctypes
import tavrel

OpFunction = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype = ctypes.c_void_p
get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
# PYFUNCTYPE: the host expects to be called with the interpreter lock held
register = ctypes.PYFUNCTYPE(None, ctypes.c_char_p, OpFunction)(
    get_pointer(tavrel._register_op_capsule, b"tavrel.register_op_v1")
)
keep = []  # names and callbacks must outlive their registration

def register_python_op(name, marker):
    def op(data):
        # pipeline::Data holds just the payload object
        payload = ctypes.cast(data, ctypes.POINTER(ctypes.py_object))[0]
        payload["ran"] = marker
    callback = OpFunction(op)
    keep.extend([name, callback])
    register(name, callback)
"""


def test_later_registration_replaces_earlier(run_python):
    result = run_python(
        REGISTER_THROUGH_CAPSULE
        + """
before = tavrel.registrations()
register_python_op(b"probe", "first")
register_python_op(b"probe", "second")
emit({
    "before": before,
    "after": tavrel.registrations(),
    "run": tavrel.run_op("probe", {}),
})
"""
    )
    assert result.result == {
        "before": [],
        "after": ["probe", "probe"],
        "run": {"ran": "second"},
    }


def test_op_module_registration_can_be_replaced(run_python):
    result = run_python(
        REGISTER_THROUGH_CAPSULE
        + """
import quorvane._orvistel
register_python_op(b"average", "replacement")
emit({
    "after": tavrel.registrations(),
    "run": tavrel.run_op("average", {"window": [1.0]}),
    "window": tavrel.run_op("fifo_window_buffer", {"sampleChunk": [1.0]})["window"],
})
"""
    )
    assert result.result == {
        "after": ["fifo_window_buffer", "average", "csv_sink", "average"],
        "run": {"window": [1.0], "ran": "replacement"},
        "window": [1.0],
    }


@pytest.mark.parametrize("kind", ["python", "runtime"])
def test_fail_registrations_waits_for_accepted_registrations(kind, run_python):
    # Driven through the op module import, which turns what the host throws
    # into ImportError; a ctypes caller could not catch a C++ exception.
    result = run_python(
        f"""
import tavrel
tavrel._fail_registrations({kind!r}, 2)
try:
    import quorvane._orvistel
    refused = None
except ImportError as caught:
    refused = str(caught)
emit({{"refused": refused, "registrations": tavrel.registrations()}})
"""
    )
    assert result.result["refused"] is not None
    assert result.result["registrations"] == ["fifo_window_buffer", "average"]
