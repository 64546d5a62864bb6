"""Where a build of the modules takes DuckDB from: the folder QUORVANE_DUCKDB_ROOT
names, with no fetch, and otherwise the pinned fetch, which needs npm.

The cases configure the unpacked sdist, which has no third_party/, each into a
folder of its own, with the modules against this environment's pybind11.
"""

from __future__ import annotations

import os
import pathlib
import sys

import pybind11
import pytest
from distributions import environment, run

pytestmark = pytest.mark.packaging


@pytest.fixture(scope="module")
def path_without_npm(tmp_path_factory) -> str:
    """A PATH that finds every program this one finds, except npm."""
    links = tmp_path_factory.mktemp("bin")
    for folder in os.environ["PATH"].split(os.pathsep):
        try:
            entries = sorted(pathlib.Path(folder).iterdir())
        except OSError:
            continue
        for entry in entries:
            link = links / entry.name
            if entry.name != "npm" and not os.path.lexists(link):
                link.symlink_to(entry)
    return str(links)


def duckdb_folder(base: pathlib.Path, files: list[str]) -> pathlib.Path:
    """A folder holding ``files`` (empty: configuring only looks for them) and include/."""
    folder = base / "duckdb"
    (folder / "include").mkdir(parents=True)
    for name in files:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).touch()
    return folder


HEADERS = ["include/duckdb.hpp", "include/duckdb/main/database_path_and_type.hpp",
           "include/duckdb/common/local_file_system.hpp"]
CASES = {
    "holds_duckdb": (["lib/libduckdb.so", "LICENSE", *HEADERS], None),
    "no_library": (["LICENSE", *HEADERS], "which holds no lib/libduckdb.so"),
    "no_licence": (["lib/libduckdb.so", *HEADERS], "which holds no LICENSE"),
    "single_header": (["lib/libduckdb.so", "LICENSE", "include/duckdb.hpp"],
                      "which holds no include/duckdb/main/database_path_and_type.hpp"),
}


@pytest.mark.parametrize(("files", "error"), list(CASES.values()), ids=list(CASES))
def test_a_root_of_ones_own_is_used_without_fetching(
    unpacked_sdist, path_without_npm, tmp_path, files, error
):
    root = duckdb_folder(tmp_path, files)
    configured = run(
        ["cmake", "-S", unpacked_sdist, "-B", tmp_path / "build", "-G", "Ninja",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
         f"-DQUORVANE_DUCKDB_ROOT={root}"],
        cwd=tmp_path, env=environment(PATH=path_without_npm), check=False,
    )
    output = configured.stdout + configured.stderr
    assert "fetching" not in output
    assert not (unpacked_sdist / "third_party").exists()
    if error is None:
        assert configured.returncode == 0, output
        assert f"DuckDB: {root}\n" in output
    else:
        assert configured.returncode != 0
        assert f"QUORVANE_DUCKDB_ROOT is {root}, {error}" in " ".join(output.split())


def test_without_a_root_and_without_npm_the_error_says_what_to_install(
    unpacked_sdist, path_without_npm, tmp_path
):
    configured = run(
        ["cmake", "-S", unpacked_sdist, "-B", tmp_path / "build", "-G", "Ninja",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
        cwd=tmp_path, env=environment(PATH=path_without_npm), check=False,
    )
    assert configured.returncode != 0
    assert "npm is missing" in configured.stderr
    assert "apt-get install npm" in configured.stderr


def test_pip_builds_take_the_root_from_the_environment(unpacked_sdist, tmp_path):
    # A root that holds nothing fails the configure, which shows that it got there.
    root = duckdb_folder(tmp_path, [])
    built = run(
        [sys.executable, "-m", "pip", "wheel", "--disable-pip-version-check", "--no-deps",
         "--wheel-dir", tmp_path / "wheels", "--config-settings", f"build-dir={tmp_path / 'build'}",
         unpacked_sdist],
        cwd=tmp_path, env=environment(QUORVANE_DUCKDB_ROOT=str(root)), check=False,
    )
    assert built.returncode != 0
    output = " ".join((built.stdout + built.stderr).split())
    assert f"QUORVANE_DUCKDB_ROOT is {root}, which holds no lib/libduckdb.so" in output
