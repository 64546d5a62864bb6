"""What the installed distribution says about itself."""

from __future__ import annotations

import pathlib
import tomllib
from importlib import metadata

import quorvane

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_is_the_one_in_pyproject():
    expected = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert quorvane.__version__ == metadata.version("quorvane") == expected
