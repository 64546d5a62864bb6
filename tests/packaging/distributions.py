"""Running the tools that build the distributions, the way a user runs them."""

from __future__ import annotations

import os
import pathlib
import subprocess
import tomllib

REPO = pathlib.Path(__file__).resolve().parents[2]
VERSION = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]


def environment(**changes: str | None) -> dict[str, str]:
    """This process's environment without the settings that would point a build or
    an interpreter at the checkout, changed by ``changes`` (None removes a name)."""
    env = {k: v for k, v in os.environ.items() if k not in {"QUORVANE_DUCKDB_ROOT", "PYTHONPATH"}}
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(
    args: list, *, cwd: pathlib.Path, env: dict[str, str] | None = None, check: bool = True
) -> subprocess.CompletedProcess[str]:
    completed = subprocess.run(
        [os.fspath(arg) for arg in args],
        cwd=cwd,
        env=environment() if env is None else env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=900,
        check=False,
    )
    if check:
        assert completed.returncode == 0, (
            f"{args} exited with {completed.returncode}\n"
            f"--- stdout ---\n{completed.stdout}\n--- stderr ---\n{completed.stderr}"
        )
    return completed
