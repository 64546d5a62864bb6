"""Each installed extension module exports its PyInit_ function and no other function."""

from __future__ import annotations

import importlib.util
import shutil
import subprocess

import pytest

MODULES = ["_mirelda", "_orvistel", "_kelbrant"]

# nm letters for function (text and indirect-function) symbols.
FUNCTION_TYPES = set("TtWwi")


def defined_dynamic_symbols(path: str) -> list[tuple[str, str]]:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not found")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True
    ).stdout
    symbols = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            symbols.append((fields[1], fields[2]))
    return symbols


@pytest.mark.parametrize("name", MODULES)
def test_only_the_init_function_is_exported(name):
    # find_spec locates the file without loading the extension.
    spec = importlib.util.find_spec(f"quorvane.{name}")
    assert spec is not None and spec.origin is not None
    symbols = defined_dynamic_symbols(spec.origin)
    functions = [symbol for kind, symbol in symbols if kind in FUNCTION_TYPES]
    assert functions == [f"PyInit_{name}"], symbols
