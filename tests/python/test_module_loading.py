"""How the extension modules load: once per interpreter, in the right place, for Python 3.11 only.

Import state lasts for the life of an interpreter, so each test runs in a fresh one.
"""

from __future__ import annotations

import sys

import pytest

EXTENSION_FILES = {
    "_mirelda": "_mirelda.cpython-311-x86_64-linux-gnu.so",
}


@pytest.mark.parametrize("name", list(EXTENSION_FILES))
def test_installed_inside_the_package(run_python, name):
    found = run_python(
        f"""
        import importlib, pathlib
        import quorvane
        module = importlib.import_module("quorvane.{name}")
        path = pathlib.Path(module.__file__)
        emit({{
            "file": path.name,
            "beside_package": path.parent == pathlib.Path(quorvane.__file__).parent,
            "directory": path.parent.name,
        }})
        """
    ).result
    assert found == {"file": EXTENSION_FILES[name], "beside_package": True, "directory": "quorvane"}


def test_package_import_loads_no_extension_module(run_python):
    found = run_python(
        """
        import importlib.machinery, sys
        before = set(sys.modules)
        import quorvane
        new = sorted(set(sys.modules) - before)
        extensions = sorted(
            name for name in new
            if isinstance(getattr(sys.modules[name], "__loader__", None),
                          importlib.machinery.ExtensionFileLoader)
        )
        emit({"private": [n for n in sys.modules if n.startswith("quorvane._")],
              "extensions": extensions})
        """
    ).result
    assert found == {"private": [], "extensions": []}


def test_reimport_after_removal_gives_the_same_module(run_python):
    found = run_python(
        """
        import sys
        import quorvane._mirelda as first
        vector_sum, average_result = first.vector_sum, first.AverageResult
        first.fifo_window_buffer([1.0, 2.0], 0, "kept")
        del sys.modules["quorvane._mirelda"]
        import quorvane._mirelda as second
        emit({
            "same_module": second is first,
            "same_function": second.vector_sum is vector_sum,
            "same_class": second.AverageResult is average_result,
            "result_class": type(second.average([1.0])) is average_result,
            "buffer": second.fifo_window_buffer([3.0], 0, "kept"),
            "registered": sys.modules["quorvane._mirelda"] is first,
        })
        """
    ).result
    assert found == {
        "same_module": True,
        "same_function": True,
        "same_class": True,
        "result_class": True,
        "buffer": [1.0, 2.0, 3.0],
        "registered": True,
    }


def test_reload_keeps_the_module_and_its_objects(run_python):
    found = run_python(
        """
        import importlib
        import quorvane._mirelda as module
        names = ["vector_sum", "fifo_window_buffer", "average", "reset_fifo",
                 "reset_all_fifos", "AverageResult"]
        before = {name: getattr(module, name) for name in names}
        module.fifo_window_buffer([4.0], 0, "kept")
        reloaded = importlib.reload(module)
        emit({
            "same_module": reloaded is module,
            "changed": [name for name in names if getattr(reloaded, name) is not before[name]],
            "buffer": reloaded.fifo_window_buffer([], 0, "kept"),
            "doc": reloaded.__doc__,
        })
        """
    ).result
    assert found == {
        "same_module": True,
        "changed": [],
        "buffer": [4.0],
        "doc": "Quorvane algorithms (FIFO, average, vector sum)",
    }


def test_module_from_spec_before_and_after_import(run_python):
    found = run_python(
        """
        import importlib.util, sys
        spec = importlib.util.find_spec("quorvane._mirelda")
        bare = importlib.util.module_from_spec(spec)
        bare_state = {
            "doc": bare.__doc__,
            "public": sorted(n for n in vars(bare) if not n.startswith("_")),
            "imported": "quorvane._mirelda" in sys.modules,
        }
        import quorvane._mirelda as module
        again = importlib.util.module_from_spec(spec)
        emit({
            "bare": bare_state,
            "bare_is_module": bare is module,
            "again_is_module": again is module,
            "module_doc": module.__doc__,
        })
        """
    ).result
    assert found == {
        "bare": {"doc": None, "public": [], "imported": False},
        "bare_is_module": False,
        "again_is_module": True,
        "module_doc": "Quorvane algorithms (FIFO, average, vector sum)",
    }


_IMPORT_UNDER_FAKE_VERSION = """
    import ctypes
    ctypes.pythonapi.Py_GetVersion.restype = ctypes.c_char_p
    seen = ctypes.pythonapi.Py_GetVersion().decode()
    try:
        import quorvane._mirelda as module
    except ImportError as error:
        emit({"seen": seen, "error": type(error).__name__, "message": str(error)})
    else:
        emit({"seen": seen, "error": None, "doc": module.__doc__})
"""

ACCEPTED_VERSIONS = ["3.11", "3.11.9+ (test build)", "3.11+"]
REFUSED_VERSIONS = ["3.12.1 (test build)", "3.10.14", "3.110", "3.1", "2.11.0", ""]


@pytest.mark.parametrize("version", ACCEPTED_VERSIONS)
def test_version_gate_accepts(run_python, fake_python_version, version):
    found = run_python(_IMPORT_UNDER_FAKE_VERSION, env=fake_python_version(version)).result
    assert found == {
        "seen": version,
        "error": None,
        "doc": "Quorvane algorithms (FIFO, average, vector sum)",
    }


@pytest.mark.parametrize("version", REFUSED_VERSIONS, ids=lambda v: v or "empty")
def test_version_gate_refuses(run_python, fake_python_version, version):
    found = run_python(_IMPORT_UNDER_FAKE_VERSION, env=fake_python_version(version)).result
    assert found == {
        "seen": version,
        "error": "ImportError",
        "message": "Python version mismatch: module was compiled for Python 3.11, "
        f"but the interpreter version is incompatible: {version}.",
    }


def test_version_shim_reports_the_real_version_when_unset(run_python, fake_python_version):
    # With the shim loaded but no fake text, the real version and a normal import must result;
    # otherwise the cases above would be testing the shim rather than the module.
    found = run_python(_IMPORT_UNDER_FAKE_VERSION, env=fake_python_version(None)).result
    assert found["error"] is None
    assert found["seen"] == sys.version
