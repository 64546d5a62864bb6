"""Importing quorvane._kelbrant: what it registers with tavrel, how it fails, how it finds DuckDB.

Registrations last for the life of an interpreter, so every import runs in a
fresh one (the run_python fixture).
"""

from __future__ import annotations

import importlib.util
import pathlib
import shutil
import subprocess
import textwrap

import pytest

OPS = ["duckdb_checkpoint_cpp", "duckdb_sql_cpp"]
DOC = (
    "Quorvane DuckDB ops for the tavrel host engine, registered through its capsule "
    "(register_cpp_op)"
)

# Shared by the snippets: an exception and its chain as plain data.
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

def try_import():
    try:
        import quorvane._kelbrant
    except ImportError as error:
        return describe(error)
    return None
"""


def with_describe(code: str) -> str:
    return DESCRIBE + textwrap.dedent(code)


def test_import_registers_both_ops(run_python):
    found = run_python(
        """
        import tavrel
        before = tavrel.registrations()
        import quorvane._kelbrant as module
        emit({
            "before": before,
            "after": tavrel.registrations(),
            "doc": module.__doc__,
            "name": module.__name__,
            "public": [name for name in dir(module) if not name.startswith("_")],
            "callables": [name for name, value in vars(module).items() if callable(value)],
        })
        """
    ).result
    assert found == {"before": [], "after": OPS, "doc": DOC, "name": "quorvane._kelbrant",
                     "public": [], "callables": []}


def test_second_import_and_reload_register_nothing(run_python):
    found = run_python(
        """
        import importlib, sys
        import tavrel
        import quorvane._kelbrant as first
        del sys.modules["quorvane._kelbrant"]
        import quorvane._kelbrant as second
        reloaded = importlib.reload(second)
        emit({
            "same_after_reimport": second is first,
            "same_after_reload": reloaded is first,
            "in_sys_modules": sys.modules["quorvane._kelbrant"] is first,
            "registrations": tavrel.registrations(),
        })
        """
    ).result
    assert found == {"same_after_reimport": True, "same_after_reload": True,
                     "in_sys_modules": True, "registrations": OPS}


def test_import_without_tavrel(run_python):
    found = run_python(
        with_describe(
            """
        import sys
        import tavrel
        sys.modules["tavrel"] = None
        error = try_import()
        sys.modules["tavrel"] = tavrel
        emit({"error": error, "registrations": tavrel.registrations(),
              "loaded": "quorvane._kelbrant" in sys.modules})
        """
        )
    ).result
    assert found["error"]["type"] == "ImportError"
    assert found["error"]["message"] == "initialization failed"
    assert found["error"]["context_is_cause"] is True
    assert found["error"]["cause"]["type"] == "ModuleNotFoundError"
    assert "tavrel" in found["error"]["cause"]["message"]
    assert found["registrations"] == []
    assert found["loaded"] is False


@pytest.mark.parametrize(
    "replacement",
    [
        "42",
        "capsule(b'tavrel.register_op_v2')",
        "capsule(b'tavrel.register_op')",
    ],
    ids=["not_a_capsule", "other_version", "other_name"],
)
def test_unusable_capsule(run_python, replacement):
    found = run_python(
        with_describe(
            f"""
        import ctypes
        import tavrel

        def capsule(name):
            new = ctypes.pythonapi.PyCapsule_New
            new.restype = ctypes.py_object
            new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            # The real function's address, so that only the name is wrong.
            get = ctypes.pythonapi.PyCapsule_GetPointer
            get.restype = ctypes.c_void_p
            get.argtypes = [ctypes.py_object, ctypes.c_char_p]
            return new(get(tavrel._register_op_capsule, b"tavrel.register_op_v1"), name, None)

        # The capsule keeps only a pointer to its name: a literal here outlives every use.
        replacement = {replacement}
        tavrel._register_op_capsule = replacement
        emit({{"error": try_import(), "registrations": tavrel.registrations()}})
        """
        )
    ).result
    assert found == {
        "error": {"type": "ImportError",
                  "message": "Failed to obtain register_op_c_api from tavrel capsule",
                  "cause": None, "context_is_cause": True},
        "registrations": [],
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
def test_refused_registration_then_retry(run_python, kind, error, after):
    found = run_python(
        with_describe(
            f"""
        import sys
        import tavrel
        tavrel._fail_registrations({kind!r}, {after})
        failed = try_import()
        state = {{"error": failed, "registrations": tavrel.registrations(),
                  "loaded": "quorvane._kelbrant" in sys.modules}}
        tavrel._fail_registrations(None)
        retry = try_import()
        payload = {{"duckdb_path": "", "data_table": "a", "sql": "SELECT 1", "out_table": "b"}}
        tavrel.run_op("duckdb_sql_cpp", payload)
        emit({{"first": state, "retry": retry, "registrations": tavrel.registrations(),
               "ran": payload["data_table"]}})
        """
        )
    ).result
    assert found == {
        "first": {"error": error, "registrations": OPS[:after], "loaded": False},
        "retry": None,
        "registrations": OPS[:after] + OPS,
        "ran": "b",
    }


def _extension_path() -> pathlib.Path:
    # find_spec locates the file without loading the extension.
    spec = importlib.util.find_spec("quorvane._kelbrant")
    assert spec is not None and spec.origin is not None
    return pathlib.Path(spec.origin)


def test_finds_the_bundled_duckdb_through_its_runpath():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    dynamic = subprocess.run(
        [readelf, "-d", str(_extension_path())], capture_output=True, text=True, check=True
    ).stdout
    entries = [line.split(None, 2)[1:] for line in dynamic.splitlines() if "(" in line]
    tags = {}
    for tag, value in entries:
        tags.setdefault(tag, []).append(value)
    assert tags["(RUNPATH)"] == ["Library runpath: [$ORIGIN/../quorvane.libs]"]
    assert "(RPATH)" not in tags
    assert "Shared library: [libduckdb.so]" in tags["(NEEDED)"]
    assert (_extension_path().parent.parent / "quorvane.libs" / "libduckdb.so").is_file()


def test_loads_the_bundled_duckdb_without_library_path(run_python):
    found = run_python(
        """
        import os
        import quorvane._kelbrant as module
        with open("/proc/self/maps") as maps:
            loaded = sorted({line.split()[-1] for line in maps if "libduckdb" in line})
        emit({"loaded": loaded, "module": module.__file__,
              "library_path": os.environ.get("LD_LIBRARY_PATH")})
        """,
        env={"LD_LIBRARY_PATH": None},
    ).result
    bundled = pathlib.Path(found["module"]).resolve().parent.parent / "quorvane.libs"
    assert found["library_path"] is None
    assert found["loaded"] == [str((bundled / "libduckdb.so").resolve())]
