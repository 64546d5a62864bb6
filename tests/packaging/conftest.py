"""Fixtures for the tests of the distributions: the sdist, built once per session
from the checkout as a user builds it, and that sdist unpacked."""

from __future__ import annotations

import pathlib
import sys
import tarfile

import pytest
from distributions import REPO, run


@pytest.fixture(scope="session")
def sdist(tmp_path_factory) -> pathlib.Path:
    """The sdist, built from the checkout with ``python -m build --sdist``."""
    outdir = tmp_path_factory.mktemp("dist")
    run([sys.executable, "-m", "build", "--sdist", "--outdir", outdir, REPO], cwd=outdir)
    (built,) = outdir.glob("*.tar.gz")
    return built


@pytest.fixture(scope="session")
def unpacked_sdist(sdist, tmp_path_factory) -> pathlib.Path:
    """The sdist unpacked, as pip unpacks it: a source tree without third_party/."""
    folder = tmp_path_factory.mktemp("unpacked")
    with tarfile.open(sdist) as archive:
        archive.extractall(folder)
    (root,) = folder.iterdir()
    return root
