"""Importing quorvane._kelbrant: how it finds the DuckDB library bundled with the package.

What it registers with tavrel, and how that fails, is tested with the other op
module in test_op_module_loading.py.
"""

from __future__ import annotations

import importlib.util
import pathlib
import shutil
import subprocess

import pytest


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
