"""Shared fixtures for the tests of the quorvane extension modules."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
import uuid
from dataclasses import dataclass

import pytest

# Its helpers assert for the tests that call them; rewritten, their failures show the values.
pytest.register_assert_rewrite("duckdb_files")

# Printed in front of the JSON line that carries a snippet's result, so that
# anything else the child writes to stdout cannot be mistaken for it.
_RESULT_MARK = "@@quorvane-result@@"

_PRELUDE = f"""\
import json as _json
import sys as _sys

def emit(value):
    _sys.stdout.write({_RESULT_MARK!r} + _json.dumps(value) + "\\n")
    _sys.stdout.flush()

"""


@dataclass(frozen=True)
class PythonRun:
    """What a snippet run in a fresh interpreter left behind."""

    returncode: int
    stdout: str
    stderr: str

    def describe(self) -> str:
        return (
            f"exit status {self.returncode}\n--- stdout ---\n{self.stdout}"
            f"\n--- stderr ---\n{self.stderr}"
        )

    @property
    def result(self):
        """What the snippet passed to emit(); fails the test if it crashed or emitted nothing."""
        assert self.returncode == 0, self.describe()
        lines = [line for line in self.stdout.splitlines() if line.startswith(_RESULT_MARK)]
        assert len(lines) == 1, "expected exactly one emit() call\n" + self.describe()
        return json.loads(lines[0][len(_RESULT_MARK) :])


class RunningPython:
    """A snippet running in a child interpreter; finish() waits for it."""

    def __init__(self, process: subprocess.Popen, timeout: float):
        self._process = process
        self._timeout = timeout

    @property
    def pid(self) -> int:
        return self._process.pid

    def poll(self) -> int | None:
        return self._process.poll()

    def finish(self) -> PythonRun:
        try:
            stdout, stderr = self._process.communicate(timeout=self._timeout)
        except subprocess.TimeoutExpired:
            self._process.kill()
            stdout, stderr = self._process.communicate()
        return PythonRun(self._process.returncode, stdout, stderr)


@pytest.fixture
def spawn_python(tmp_path):
    """Start a snippet in a fresh ``sys.executable`` and return a RunningPython.

    The snippet may call ``emit(value)`` once to hand back a JSON-serialisable
    result. ``env`` adds environment variables, or removes those mapped to
    None. ``wrapper`` is a command that runs the interpreter, such as
    ``["unshare", "--pid", "--fork"]``. The child runs in an empty directory
    with ``-P``, so that only the installed package is found. Children still
    running when the test ends are killed.
    """
    started: list[subprocess.Popen] = []

    def spawn(
        code: str,
        *,
        env: dict[str, str | None] | None = None,
        wrapper: list[str] | tuple[str, ...] = (),
        timeout: float = 120,
    ) -> RunningPython:
        child_env = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = value
        process = subprocess.Popen(
            [*wrapper, sys.executable, "-P", "-c", _PRELUDE + textwrap.dedent(code)],
            cwd=tmp_path,
            env=child_env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        started.append(process)
        return RunningPython(process, timeout)

    yield spawn
    for process in started:
        if process.poll() is None:
            process.kill()
            process.communicate()


@pytest.fixture
def run_python(spawn_python):
    """Run a snippet as spawn_python does, wait for it and return its PythonRun."""

    def run(code: str, **options) -> PythonRun:
        return spawn_python(code, **options).finish()

    return run


_FAKE_VERSION_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

/* Interposes the interpreter's Py_GetVersion: returns $FAKE_PY_VERSION when it
   is set, and the real version text otherwise. */
const char *Py_GetVersion(void) {
    const char *fake = getenv("FAKE_PY_VERSION");
    if (fake != NULL) {
        return fake;
    }
    const char *(*real)(void) = (const char *(*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
    return real != NULL ? real() : "";
}
"""


def _c_compiler() -> str | None:
    for name in ("cc", "gcc", "clang"):
        found = shutil.which(name)
        if found:
            return found
    return None


@pytest.fixture(scope="session")
def fake_python_version(tmp_path_factory):
    """Return a function giving the environment for a child whose Py_GetVersion() reports ``text``.

    The interpreter is a shared-library build, so a preloaded library that
    defines Py_GetVersion takes precedence over libpython's for the extension
    module. ``text=None`` preloads the library but reports the real version.
    """
    compiler = _c_compiler()
    if compiler is None:
        pytest.skip("no C compiler (cc, gcc or clang) found to build the Py_GetVersion shim")
    workdir = tmp_path_factory.mktemp("fake_py_version")
    source = workdir / "fake_py_version.c"
    source.write_text(_FAKE_VERSION_SOURCE)
    library = workdir / "libfake_py_version.so"
    completed = subprocess.run(
        [compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
        capture_output=True,
        text=True,
        check=False,
    )
    if completed.returncode != 0:
        pytest.skip(f"could not build the Py_GetVersion shim with {compiler}: {completed.stderr}")

    def environment(text: str | None) -> dict[str, str | None]:
        preload = str(library)
        if os.environ.get("LD_PRELOAD"):
            preload += ":" + os.environ["LD_PRELOAD"]
        return {"LD_PRELOAD": preload, "FAKE_PY_VERSION": text}

    return environment


@pytest.fixture
def db(tmp_path, monkeypatch):
    """A DuckDB file path that does not exist yet; cwd is tmp_path so stray files show up there too."""
    monkeypatch.chdir(tmp_path)
    return str(tmp_path / "ops.duckdb")


@pytest.fixture
def fifo_id():
    """A FIFO name no other test uses; its buffer is dropped afterwards."""
    from quorvane import _mirelda

    name = f"test-{uuid.uuid4().hex}"
    yield name
    _mirelda.reset_fifo(name)


@pytest.fixture
def clean_fifos():
    """An empty FIFO store before and after the test, for tests that use shared names."""
    from quorvane import _mirelda

    _mirelda.reset_all_fifos()
    yield
    _mirelda.reset_all_fifos()

