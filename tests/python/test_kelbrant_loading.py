"""Importing quorvane._kelbrant: how it finds the DuckDB library bundled with the package.

What it registers with tavrel, and how that fails, is tested with the other op
module in test_op_module_loading.py.
"""

from __future__ import annotations

import _json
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


def test_finds_the_bundled_duckdb_through_its_rpath():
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
    # DT_RPATH, unlike DT_RUNPATH, is searched before LD_LIBRARY_PATH.
    assert tags["(RPATH)"] == ["Library rpath: [$ORIGIN/../quorvane.libs]"]
    assert "(RUNPATH)" not in tags
    assert "Shared library: [libduckdb.so]" in tags["(NEEDED)"]
    assert (_extension_path().parent.parent / "quorvane.libs" / "libduckdb.so").is_file()


@pytest.fixture
def decoy_library_folder(tmp_path):
    """A folder holding a libduckdb.so that is some other small shared library."""
    folder = tmp_path / "decoy"
    folder.mkdir()
    shutil.copyfile(_json.__file__, folder / "libduckdb.so")
    return folder


@pytest.mark.parametrize("library_path", ["unset", "decoy"])
def test_loads_the_bundled_duckdb(library_path, decoy_library_folder, run_python):
    found = run_python(
        """
        import os
        import quorvane._kelbrant as module
        with open("/proc/self/maps") as maps:
            loaded = sorted({line.split()[-1] for line in maps if "libduckdb" in line})
        emit({"loaded": loaded, "module": module.__file__,
              "library_path": os.environ.get("LD_LIBRARY_PATH")})
        """,
        env={"LD_LIBRARY_PATH": None if library_path == "unset" else str(decoy_library_folder)},
    ).result
    bundled = pathlib.Path(found["module"]).resolve().parent.parent / "quorvane.libs"
    assert found["library_path"] == (None if library_path == "unset" else str(decoy_library_folder))
    assert found["loaded"] == [str((bundled / "libduckdb.so").resolve())]
