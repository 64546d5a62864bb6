"""The sdist on its own: what it holds, the wheels pip builds from it (which
fetch DuckDB while configuring), and those wheels installed into a throwaway
virtual environment and used from a folder outside the checkout.

Building takes about a minute and needs PyPI (the build requirements) and npm.
"""

from __future__ import annotations

import email
import json
import pathlib
import subprocess
import sys
import tarfile
import zipfile

import duckdb
import pytest
from distributions import REPO, VERSION, run

pytestmark = pytest.mark.packaging

MIT_CONDITION = (
    "The above copyright notice and this permission notice shall be included in all copies "
    "or substantial portions of the Software."
)

CHECKPOINT = """
import json, sys
import tavrel
import quorvane, quorvane._kelbrant, quorvane._orvistel
payload = {"run_id": "r1", "values": [1.0, 2.0], "duckdb_path": sys.argv[1]}
tavrel.run_op("duckdb_checkpoint_cpp", payload)
with open("/proc/self/maps") as maps:
    loaded = sorted({line.split()[-1] for line in maps if "libduckdb" in line})
print(json.dumps({"payload": payload, "package": quorvane.__file__,
                  "version": quorvane.__version__, "libduckdb": loaded}))
"""


def tracked_files() -> set[str]:
    """The files a fresh clone has, together with any not yet added that git does not ignore."""
    try:
        listed = subprocess.run(
            ["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            cwd=REPO, capture_output=True, check=True,
        ).stdout.decode()
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    return {name for name in listed.split("\0") if name and (REPO / name).is_file()}


@pytest.fixture(scope="module")
def venv(tmp_path_factory) -> pathlib.Path:
    """A throwaway virtual environment with nothing installed but pip."""
    path = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", path], cwd=path)
    return path


@pytest.fixture(scope="module")
def wheels(venv, sdist, unpacked_sdist, tmp_path_factory) -> dict[str, pathlib.Path]:
    """The wheel pip builds from the sdist, and the stand-in host's wheel from the
    sdist's host/, each by name."""
    outdir = tmp_path_factory.mktemp("wheels")
    run([venv / "bin/python", "-m", "pip", "wheel", "--disable-pip-version-check", "--no-deps",
         "--wheel-dir", outdir, sdist, unpacked_sdist / "host"], cwd=outdir)
    return {path.name.split("-")[0]: path for path in outdir.glob("*.whl")}


@pytest.fixture(scope="module")
def installed(venv, wheels) -> pathlib.Path:
    """The throwaway environment's site-packages, with both wheels installed."""
    run([venv / "bin/python", "-m", "pip", "install", "--disable-pip-version-check", "--no-deps",
         wheels["quorvane"], wheels["tavrel"]], cwd=venv)
    return venv / "lib" / "python3.11" / "site-packages"


def test_sdist_holds_the_checkout_and_nothing_fetched_or_built(sdist):
    # The checkout has third_party/, build/ and .venv/ by now; none of them may go in.
    with tarfile.open(sdist) as archive:
        members = {m.name for m in archive.getmembers() if m.isfile()}
    prefix = f"quorvane-{VERSION}/"
    assert all(name.startswith(prefix) for name in members), sorted(members)
    assert {name[len(prefix):] for name in members} == tracked_files() | {"PKG-INFO"}


def test_wheel_carries_both_licences(wheels):
    dist_info = f"quorvane-{VERSION}.dist-info"
    with zipfile.ZipFile(wheels["quorvane"]) as wheel:
        names = set(wheel.namelist())
        ours = wheel.read(f"{dist_info}/licenses/LICENSE").decode()
        duckdbs = wheel.read("quorvane.libs/LICENSE.duckdb").decode()
        metadata = email.message_from_bytes(wheel.read(f"{dist_info}/METADATA"))
    assert ours == (REPO / "LICENSE").read_text()
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    # DuckDB's notice sits beside the library it covers.
    assert "quorvane.libs/libduckdb.so" in names
    assert duckdbs.startswith("Copyright") and "DuckDB" in duckdbs.splitlines()[0]
    assert MIT_CONDITION in " ".join(duckdbs.split())


def test_installed_wheel_runs_a_checkpoint_outside_the_checkout(installed, venv, tmp_path):
    path = tmp_path / "run.duckdb"
    # -P and a folder outside the checkout: only the throwaway environment is importable.
    output = run([venv / "bin/python", "-P", "-c", CHECKPOINT, path], cwd=tmp_path).stdout
    found = json.loads(output.splitlines()[-1])
    assert found["package"] == str(installed / "quorvane" / "__init__.py")
    assert found["libduckdb"] == [str(installed / "quorvane.libs" / "libduckdb.so")]
    assert found["version"] == VERSION
    assert found["payload"] == {"run_id": "r1", "duckdb_path": str(path), "data_table": "data_r1_C"}
    with duckdb.connect(str(path), read_only=True) as connection:
        rows = connection.execute('SELECT idx, value, sample_id FROM "data_r1_C" ORDER BY idx')
        assert rows.fetchall() == [(0, 1.0, 0), (1, 2.0, 0)]
        state = connection.execute(
            "SELECT run_id, step, duckdb_path, data_table FROM pipeline_state"
        )
        assert state.fetchall() == [("r1", "C", str(path), "data_r1_C")]
