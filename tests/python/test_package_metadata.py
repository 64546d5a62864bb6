"""What the installed distribution says about itself."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tomllib
from importlib import metadata

import quorvane

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_is_the_one_in_pyproject():
    expected = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert quorvane.__version__ == metadata.version("quorvane") == expected


def test_no_version_where_no_metadata_is_installed(tmp_path):
    """The package folder alone on sys.path, as a copy of it: -S keeps site-packages, and the
    metadata installed there, out of the path, and -I the environment and working directory."""
    shutil.copytree(pathlib.Path(quorvane.__file__).parent, tmp_path / "quorvane")
    code = f"""
import sys
sys.path.insert(0, {os.fspath(tmp_path)!r})
import quorvane
print(quorvane.__file__)
print(getattr(quorvane, "__version__", "no version"))
try:
    quorvane.__version__
except AttributeError as error:
    print(type(error.__cause__).__name__)
"""
    found = subprocess.run(
        [sys.executable, "-I", "-S", "-c", code], capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert found == [os.fspath(tmp_path / "quorvane" / "__init__.py"), "no version", "PackageNotFoundError"]
