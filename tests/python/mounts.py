"""File systems mounted for one test, so that what the ops do with files is checked on the
file systems users run them on, not only on the test folder's own.

Mounting needs root. On a machine that can't mount at all, the tests that need
it skip and say so; any other failure to mount fails the test.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import subprocess
from collections.abc import Iterator

import pytest


def _run(*command: str | os.PathLike) -> None:
    subprocess.run([os.fspath(part) for part in command], check=True, capture_output=True, text=True)


@contextlib.contextmanager
def mounted(target: pathlib.Path, *arguments: str | os.PathLike) -> Iterator[pathlib.Path]:
    target.mkdir(parents=True, exist_ok=True)
    _run("mount", *arguments, target)
    try:
        yield target
    finally:
        # Lazy, so that a file a failed test left open cannot keep the mount.
        _run("umount", "--lazy", target)


def require_mounting(folder: pathlib.Path) -> None:
    """Skip the test where this machine refuses to mount even a tmpfs."""
    try:
        with mounted(folder / "mount-probe", "-t", "tmpfs", "tmpfs"):
            pass
    except (OSError, subprocess.CalledProcessError) as refused:
        reason = getattr(refused, "stderr", None) or str(refused)
        pytest.skip(f"this machine can't mount file systems: {reason.strip()}")


@contextlib.contextmanager
def btrfs(folder: pathlib.Path) -> Iterator[pathlib.Path]:
    """A new btrfs, in an image on a loop device."""
    image = folder / "btrfs.img"
    with open(image, "wb") as handle:
        handle.truncate(256 * 2**20)  # sparse; mkfs.btrfs asks for about half of it
    _run("mkfs.btrfs", "--quiet", image)
    with mounted(folder / "btrfs", "-o", "loop", image) as root:
        yield root


@contextlib.contextmanager
def btrfs_subvolume(folder: pathlib.Path) -> Iterator[pathlib.Path]:
    with btrfs(folder) as root:
        _run("btrfs", "subvolume", "create", root / "sub")
        yield root / "sub"


@contextlib.contextmanager
def overlay(folder: pathlib.Path) -> Iterator[pathlib.Path]:
    """An overlay as containers use it: its lower layer on a tmpfs, its upper layer (where
    new files land) on the file system of ``folder``."""
    with mounted(folder / "lower", "-t", "tmpfs", "tmpfs") as lower:
        upper, work = folder / "upper", folder / "work"
        upper.mkdir()
        work.mkdir()
        layers = f"lowerdir={lower},upperdir={upper},workdir={work}"
        with mounted(folder / "merged", "-t", "overlay", "overlay", "-o", layers) as merged:
            yield merged


FILE_SYSTEMS = {"btrfs": btrfs, "btrfs-subvolume": btrfs_subvolume, "overlay": overlay}
