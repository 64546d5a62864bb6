"""A rebuild does only what changed, in the build folder of the set-up's install.

Every pip install configures again; that alone must relink nothing, and a
touched source must rebuild its own module only.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil

import pytest
from distributions import REPO, run

pytestmark = pytest.mark.packaging

ORVISTEL = "ops/_orvistel.cpython-311-x86_64-linux-gnu.so"


@pytest.fixture(scope="module")
def build_folder() -> pathlib.Path:
    folders = [cache.parent for cache in (REPO / "build").glob("cp311-*/CMakeCache.txt")]
    if len(folders) != 1 or shutil.which("ninja") is None:
        pytest.skip("needs ninja and the one build folder of scripts/setup.sh")
    return folders[0]


def pending(folder: pathlib.Path) -> list[str]:
    """The outputs ninja would build now, in its order."""
    listed = run(["ninja", "-C", folder, "-n"], cwd=folder).stdout
    return [line.split()[-1] for line in listed.splitlines() if re.match(r"\[\d+/\d+\] ", line)]


def test_configuring_again_leaves_every_module_alone(build_folder):
    run(["cmake", build_folder], cwd=build_folder)
    assert pending(build_folder) == []


def test_a_touched_source_rebuilds_its_own_module_only(build_folder):
    source = REPO / "ops" / "csv_sink.cpp"
    before = source.stat()
    try:
        os.utime(source)
        assert pending(build_folder) == ["ops/CMakeFiles/_orvistel.dir/csv_sink.cpp.o", ORVISTEL]
    finally:
        os.utime(source, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert pending(build_folder) == []
