"""Importing an op module: what it registers with tavrel, and how it fails.

Both op modules register through the same capsule and must behave alike, so
each case runs for both. Registrations last for the life of an interpreter,
so every case runs in a fresh one (the run_python fixture).
"""

from __future__ import annotations

import textwrap
from dataclasses import dataclass

import pytest


@dataclass(frozen=True)
class OpModule:
    name: str
    ops: list[str]
    doc: str
    # An expression, evaluated in the child after the import, that runs the registered ops,
    # and the value it must give: proof that what was registered is what runs.
    exercise: str
    exercised: object


MODULES = [
    OpModule(
        name="quorvane._orvistel",
        ops=["fifo_window_buffer", "average", "csv_sink"],
        doc="Quorvane pipeline ops for the tavrel host engine, registered through its "
        "capsule (register_cpp_op)",
        exercise='sorted(tavrel.run_pipeline(["fifo_window_buffer", "average", "csv_sink"], '
        '{"sampleChunk": [2.0, 4.0]}))',
        exercised=["mean", "sampleChunk", "se", "standardError", "stats", "status", "window"],
    ),
    OpModule(
        name="quorvane._kelbrant",
        ops=["duckdb_checkpoint_cpp", "duckdb_sql_cpp"],
        doc="Quorvane DuckDB ops for the tavrel host engine, registered through its capsule "
        "(register_cpp_op)",
        # An empty path is an in-memory database, so nothing is left on disk.
        exercise='tavrel.run_pipeline(["duckdb_checkpoint_cpp", "duckdb_sql_cpp"], '
        '{"run_id": "r1", "duckdb_path": "", "values": [1.0], "sql": "SELECT 1", '
        '"out_table": "b"})',
        exercised={"run_id": "r1", "duckdb_path": "", "sql": "SELECT 1", "out_table": "b",
                   "data_table": "b"},
    ),
]


@pytest.fixture(params=MODULES, ids=[module.name.rpartition("._")[2] for module in MODULES])
def module(request):
    return request.param


# Shared by the snippets: an exception and its chain as plain data, and an import of MODULE
# that reports its ImportError instead of raising it. tavrel is imported first so that its
# registrations can be read whatever the import does.
PRELUDE = """
import importlib
import sys
import tavrel

def describe(error):
    if error is None:
        return None
    return {
        "type": type(error).__name__,
        "message": str(error),
        "cause": describe(error.__cause__),
        "context_is_cause": error.__context__ is error.__cause__,
    }

def try_import():
    try:
        importlib.import_module(MODULE)
    except ImportError as error:
        return describe(error)
    return None
"""


def snippet(module: OpModule, *parts: str) -> str:
    return (
        f"MODULE = {module.name!r}\nEXERCISE = lambda: {module.exercise}\n"
        + PRELUDE
        + "".join(textwrap.dedent(part) for part in parts)
    )


def test_import_registers_the_ops_and_nothing_else(run_python, module):
    found = run_python(
        snippet(
            module,
            """
            before = tavrel.registrations()
            imported = importlib.import_module(MODULE)
            emit({
                "before": before,
                "after": tavrel.registrations(),
                "doc": imported.__doc__,
                "name": imported.__name__,
                "public": [name for name in dir(imported) if not name.startswith("_")],
                "callables": [name for name, value in vars(imported).items() if callable(value)],
            })
            """,
        )
    ).result
    assert found == {"before": [], "after": module.ops, "doc": module.doc, "name": module.name,
                     "public": [], "callables": []}


def test_registered_ops_run(run_python, module):
    found = run_python(
        snippet(
            module,
            """
            importlib.import_module(MODULE)
            emit(EXERCISE())
            """,
        )
    ).result
    assert found == module.exercised


def test_second_import_and_reload_register_nothing(run_python, module):
    # Reloading both before and after a fresh import from an emptied sys.modules entry.
    found = run_python(
        snippet(
            module,
            """
            first = importlib.import_module(MODULE)
            after_first = tavrel.registrations()
            reloaded = importlib.reload(first)
            del sys.modules[MODULE]
            second = importlib.import_module(MODULE)
            reloaded_again = importlib.reload(second)
            emit({
                "after_first": after_first,
                "same_after_reload": reloaded is first,
                "same_after_reimport": second is first,
                "same_after_second_reload": reloaded_again is first,
                "in_sys_modules": sys.modules[MODULE] is first,
                "after_all": tavrel.registrations(),
            })
            """,
        )
    ).result
    assert found == {"after_first": module.ops, "same_after_reload": True,
                     "same_after_reimport": True, "same_after_second_reload": True,
                     "in_sys_modules": True, "after_all": module.ops}


@pytest.mark.parametrize(
    "hide_tavrel",
    [
        'sys.modules["tavrel"] = None',
        """
        del sys.modules["tavrel"]

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "tavrel":
                    raise ModuleNotFoundError("no tavrel here", name=name)
                return None

        sys.meta_path.insert(0, Refuse())
        """,
    ],
    ids=["none_in_sys_modules", "meta_path_finder"],
)
def test_import_without_tavrel(run_python, module, hide_tavrel):
    found = run_python(
        snippet(
            module,
            """
            host = tavrel
            """,
            hide_tavrel,
            """
            error = try_import()
            sys.meta_path[:] = [f for f in sys.meta_path if type(f).__name__ != "Refuse"]
            sys.modules["tavrel"] = host
            failed = {"error": error, "registrations": host.registrations(),
                      "loaded": MODULE in sys.modules}
            emit({"failed": failed, "retry": try_import(), "after_retry": host.registrations()})
            """,
        )
    ).result
    error = found["failed"]["error"]
    assert error["type"] == "ImportError"
    assert error["message"] == "initialization failed"
    assert error["context_is_cause"] is True
    assert error["cause"]["type"] == "ModuleNotFoundError"
    assert "tavrel" in error["cause"]["message"]
    assert found["failed"]["registrations"] == []
    assert found["failed"]["loaded"] is False
    # Nothing half-done stands in the way of a later import.
    assert found["retry"] is None
    assert found["after_retry"] == module.ops


@pytest.mark.parametrize(
    "replacement",
    [
        "42",
        "capsule(b'tavrel.register_op_v2')",
        "capsule(b'tavrel.register_op')",
        "capsule(None)",
    ],
    ids=["not_a_capsule", "other_version", "other_name", "no_name"],
)
def test_unusable_capsule(run_python, module, replacement):
    found = run_python(
        snippet(
            module,
            f"""
            import ctypes

            def capsule(name):
                new = ctypes.pythonapi.PyCapsule_New
                new.restype = ctypes.py_object
                new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
                # The real function's address, so that only the name is wrong.
                get = ctypes.pythonapi.PyCapsule_GetPointer
                get.restype = ctypes.c_void_p
                get.argtypes = [ctypes.py_object, ctypes.c_char_p]
                return new(get(tavrel._register_op_capsule, b"tavrel.register_op_v1"), name, None)

            original = tavrel._register_op_capsule
            # The capsule keeps only a pointer to its name: a literal here outlives every use.
            tavrel._register_op_capsule = {replacement}
            failed = {{"error": try_import(), "registrations": tavrel.registrations()}}
            tavrel._register_op_capsule = original
            emit({{"failed": failed, "retry": try_import(),
                   "after_retry": tavrel.registrations()}})
            """,
        )
    ).result
    assert found == {
        "failed": {
            "error": {"type": "ImportError",
                      "message": "Failed to obtain register_op_c_api from tavrel capsule",
                      "cause": None, "context_is_cause": True},
            "registrations": [],
        },
        "retry": None,
        "after_retry": module.ops,
    }


@pytest.mark.parametrize(
    ("kind", "error"),
    [
        ("python", {"type": "ImportError", "message": "initialization failed",
                    "cause": {"type": "RuntimeError", "message": "tavrel: registration refused",
                              "cause": None, "context_is_cause": True},
                    "context_is_cause": True}),
        ("runtime", {"type": "ImportError", "message": "tavrel: registration refused",
                     "cause": None, "context_is_cause": True}),
    ],
    ids=["python_error", "cpp_exception"],
)
@pytest.mark.parametrize("after", [0, 1])
def test_refused_registration_then_retry(run_python, module, kind, error, after):
    found = run_python(
        snippet(
            module,
            f"""
            tavrel._fail_registrations({kind!r}, {after})
            failed = {{"error": try_import(), "registrations": tavrel.registrations(),
                       "loaded": MODULE in sys.modules}}
            tavrel._fail_registrations(None)
            retry = try_import()
            emit({{"failed": failed, "retry": retry, "registrations": tavrel.registrations(),
                   "ran": EXERCISE()}})
            """,
        )
    ).result
    # The ops registered before the refusal stay registered; the retry registers all again.
    assert found == {
        "failed": {"error": error, "registrations": module.ops[:after], "loaded": False},
        "retry": None,
        "registrations": module.ops[:after] + module.ops,
        "ran": module.exercised,
    }
