"""Importing quorvane._orvistel: what it registers with tavrel, and how it fails.

Registrations last for the life of an interpreter, so every case runs in a
fresh one (the run_python fixture).
"""

from __future__ import annotations

import textwrap

import pytest

OPS = ["fifo_window_buffer", "average", "csv_sink"]
DOC = (
    "Quorvane pipeline ops for the tavrel host engine, registered through its "
    "capsule (register_cpp_op)"
)

# Shared by the snippets: describes an ImportError and its chained exceptions.
DESCRIBE = """
def describe(error):
    if error is None:
        return None
    return {
        "type": type(error).__name__,
        "message": str(error),
        "cause": describe(error.__cause__),
        "context_is_cause": error.__context__ is error.__cause__,
    }
"""


def test_import_registers_the_three_ops(run_python):
    result = run_python(
        """
        import sys
        import tavrel
        before = tavrel.registrations()
        import quorvane._orvistel as module
        emit({
            "before": before,
            "after": tavrel.registrations(),
            "doc": module.__doc__,
            "public": [name for name in dir(module) if not name.startswith("_")],
            "callables": [name for name in vars(module) if callable(getattr(module, name))],
            "name": module.__name__,
        })
        """
    )
    assert result.result == {
        "before": [],
        "after": OPS,
        "doc": DOC,
        "public": [],
        "callables": [],
        "name": "quorvane._orvistel",
    }


def test_registered_ops_run(run_python):
    result = run_python(
        """
        import tavrel
        import quorvane._orvistel
        payload = tavrel.run_pipeline(
            ["fifo_window_buffer", "average", "csv_sink"], {"sampleChunk": [2.0, 4.0]}
        )
        emit(sorted(payload))
        """
    )
    assert result.result == ["mean", "sampleChunk", "se", "standardError", "stats", "status", "window"]


@pytest.mark.parametrize(
    "block",
    [
        pytest.param('sys.modules["tavrel"] = None', id="none-in-sys-modules"),
        pytest.param(
            """
            del sys.modules["tavrel"]

            class Refuse:
                def find_spec(self, name, path=None, target=None):
                    if name == "tavrel":
                        raise ModuleNotFoundError("no tavrel here", name=name)
                    return None

            sys.meta_path.insert(0, Refuse())
            """,
            id="meta-path-finder",
        ),
    ],
)
def test_missing_host(block, run_python):
    # tavrel is imported first so that its registrations can be read afterwards
    result = run_python(
        DESCRIBE
        + """
import sys
import tavrel
host = tavrel
"""
        + textwrap.dedent(block)
        + """
try:
    import quorvane._orvistel
    error = None
except ImportError as caught:
    error = caught
sys.meta_path[:] = [finder for finder in sys.meta_path if type(finder).__name__ != "Refuse"]
sys.modules["tavrel"] = host
failed = {
    "error": describe(error),
    "registrations": host.registrations(),
    "in-sys-modules": "quorvane._orvistel" in sys.modules,
}
import quorvane._orvistel
failed["after-retry"] = host.registrations()
emit(failed)
"""
    )
    outcome = result.result
    assert outcome["error"]["type"] == "ImportError"
    assert outcome["error"]["message"] == "initialization failed"
    assert outcome["error"]["cause"]["type"] == "ModuleNotFoundError"
    assert "tavrel" in outcome["error"]["cause"]["message"]
    assert outcome["error"]["context_is_cause"] is True
    assert outcome["registrations"] == []
    assert outcome["in-sys-modules"] is False
    # nothing half-done stands in the way of a later import
    assert outcome["after-retry"] == OPS


@pytest.mark.parametrize(
    "replacement",
    [
        pytest.param("42", id="not-a-capsule"),
        pytest.param("make_capsule(b'tavrel.register_op_v2')", id="capsule-other-name"),
        pytest.param("make_capsule(None)", id="capsule-no-name"),
    ],
)
def test_unusable_capsule(replacement, run_python):
    result = run_python(
        DESCRIBE
        + f"""
import ctypes
import tavrel

new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
names = []  # capsule names must outlive their capsules

def make_capsule(name):
    names.append(name)
    return new(ctypes.cast(ctypes.pythonapi.Py_IsInitialized, ctypes.c_void_p), name, None)

original = tavrel._register_op_capsule
tavrel._register_op_capsule = {replacement}
try:
    import quorvane._orvistel
    error = None
except ImportError as caught:
    error = caught
tavrel._register_op_capsule = original
emit({{"error": describe(error), "registrations": tavrel.registrations()}})
"""
    )
    assert result.result == {
        "error": {
            "type": "ImportError",
            "message": "Failed to obtain register_op_c_api from tavrel capsule",
            "cause": None,
            "context_is_cause": True,
        },
        "registrations": [],
    }


@pytest.mark.parametrize(
    ("kind", "message", "cause"),
    [
        pytest.param(
            "python",
            "initialization failed",
            {
                "type": "RuntimeError",
                "message": "tavrel: registration refused",
                "cause": None,
                "context_is_cause": True,
            },
            id="python-error",
        ),
        pytest.param("runtime", "tavrel: registration refused", None, id="cpp-exception"),
    ],
)
def test_registration_refused_midway(kind, message, cause, run_python):
    result = run_python(
        DESCRIBE
        + f"""
import importlib
import sys
import tavrel

tavrel._fail_registrations({kind!r}, 1)
try:
    import quorvane._orvistel
    error = None
except ImportError as caught:
    error = caught
outcome = {{
    "error": describe(error),
    "registrations": tavrel.registrations(),
    "in-sys-modules": "quorvane._orvistel" in sys.modules,
}}
tavrel._fail_registrations(None)
import quorvane._orvistel
outcome["after-retry"] = tavrel.registrations()
emit(outcome)
"""
    )
    outcome = result.result
    assert outcome["error"] == {
        "type": "ImportError",
        "message": message,
        "cause": cause,
        "context_is_cause": True,
    }
    assert outcome["registrations"] == ["fifo_window_buffer"]
    assert outcome["in-sys-modules"] is False
    assert outcome["after-retry"] == ["fifo_window_buffer", *OPS]


def test_second_import_and_reload_register_nothing(run_python):
    result = run_python(
        """
        import importlib
        import sys
        import tavrel
        import quorvane._orvistel as first
        after_first = tavrel.registrations()
        reloaded = importlib.reload(first)
        del sys.modules["quorvane._orvistel"]
        import quorvane._orvistel as second
        emit({
            "after-first": after_first,
            "after-all": tavrel.registrations(),
            "reload-same": reloaded is first,
            "reimport-same": second is first,
        })
        """
    )
    assert result.result == {
        "after-first": OPS,
        "after-all": OPS,
        "reload-same": True,
        "reimport-same": True,
    }
