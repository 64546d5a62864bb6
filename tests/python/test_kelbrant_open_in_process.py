"""Both DuckDB ops refuse a database file that this process already holds open.

A second DuckDB engine in the process, here the duckdb Python package, would
not stop the op's engine from opening the file: the lock belongs to the process.
The other engine would then write its own view of the file back over the op's
work, and closing the op's engine would drop the other engine's lock.
"""

from __future__ import annotations

import fcntl
import os
import pathlib
import subprocess
import sys

import duckdb
import mounts
import pytest
import tavrel
from duckdb_files import execute, query, table_names
from held_database import PAYLOADS, ops_while_held, refused_while_held

# The tables each op leaves once the file is free again.
TABLES_AFTER = {
    "duckdb_checkpoint_cpp": ["data_r1_C", "mine", "pipeline_state"],
    "duckdb_sql_cpp": ["copied", "mine"],
}


def file_states(folder: pathlib.Path) -> dict[str, tuple[int, int]]:
    """Size and modification time of each file. Reading them would drop the process's
    locks on the database file: closing any descriptor of a file releases them all."""
    return {path.name: (path.stat().st_size, path.stat().st_mtime_ns) for path in folder.iterdir()}


def another_process_can_write(path: str) -> bool:
    child = subprocess.run(
        [sys.executable, "-c", "import duckdb, sys; duckdb.connect(sys.argv[1]).close()", path],
        capture_output=True,
        text=True,
        check=False,
    )
    assert child.returncode == 0 or "lock" in child.stderr, child.stderr
    return child.returncode == 0


FLOCK_PROBE = """\
import fcntl, sys
with open(sys.argv[1], "rb") as file:
    try:
        fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(3)
"""


def flock_is_taken(path: str) -> bool:
    """Whether another process finds an exclusive flock on the file already taken."""
    child = subprocess.run(
        [sys.executable, "-c", FLOCK_PROBE, path],
        capture_output=True,
        text=True,
        check=False,
    )
    assert child.returncode in (0, 3), child.stderr
    return child.returncode == 3


@pytest.fixture(params=[False, True], ids=["write-connection", "read-only-connection"])
def held_open(request, db):
    """A connection of the duckdb package to a file holding table mine, left open."""
    execute(db, "CREATE TABLE mine AS SELECT 42 AS answer")
    connection = duckdb.connect(db, read_only=request.param)
    yield connection
    connection.close()


@pytest.mark.parametrize("op", PAYLOADS)
def test_file_open_in_this_process_is_refused(op, held_open, db, tmp_path):
    payload = PAYLOADS[op](db)
    before = dict(payload)
    files = file_states(tmp_path)

    with pytest.raises(tavrel.OpError) as caught:
        tavrel.run_op(op, payload)
    assert str(caught.value) == f"{op} failed: the database file is already open in this process: {db}"
    assert (caught.value.op, caught.value.cpp_type) == (op, "std::runtime_error")
    assert payload == before
    assert file_states(tmp_path) == files

    # The other connection keeps its data and its lock.
    assert held_open.sql("SELECT answer FROM mine").fetchall() == [(42,)]
    assert not another_process_can_write(db)

    held_open.close()
    tavrel.run_op(op, payload)
    assert table_names(db) == TABLES_AFTER[op]


def test_a_file_under_another_name_is_the_same_file(held_open, db, tmp_path):
    link = tmp_path / "link.duckdb"
    link.symlink_to(db)
    with pytest.raises(tavrel.OpError, match="already open in this process"):
        tavrel.run_op("duckdb_sql_cpp", PAYLOADS["duckdb_sql_cpp"](os.fspath(link)))


@pytest.mark.parametrize("op", PAYLOADS)
def test_own_flock_on_the_database_file_is_no_refusal(op, db):
    """DuckDB locks its file with record locks; a flock is not one of them."""
    execute(db, "CREATE TABLE mine AS SELECT 42 AS answer")
    with open(db, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        tavrel.run_op(op, PAYLOADS[op](db))
        assert flock_is_taken(db)
    assert not flock_is_taken(db)
    assert table_names(db) == TABLES_AFTER[op]


def test_another_file_open_in_this_process_is_no_obstacle(db, tmp_path):
    other = os.fspath(tmp_path / "other.duckdb")
    execute(db, "CREATE TABLE mine AS SELECT 42 AS answer")
    with duckdb.connect(other):
        for op, make_payload in PAYLOADS.items():
            tavrel.run_op(op, make_payload(db))
    assert query(db, "SELECT count(*) FROM copied") == [(1,)]
    assert table_names(db) == ["copied", "data_r1_C", "mine", "pipeline_state"]


# DuckDB resolves these spellings itself before it opens the file.
@pytest.mark.parametrize(
    "spelling",
    ["~/held.duckdb", "file://{path}", "file://localhost{path}", "duckdb:{path}"],
    ids=["home", "file-uri", "file-uri-localhost", "duckdb-prefix"],
)
def test_a_held_file_is_refused_under_duckdbs_own_spellings(spelling, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", os.fspath(tmp_path))
    held = os.fspath(tmp_path / "held.duckdb")
    op_path = spelling.format(path=held)
    assert ops_while_held(held, op_path) == refused_while_held(op_path)


@pytest.mark.parametrize("file_system", mounts.FILE_SYSTEMS)
def test_a_held_file_is_refused_on_other_file_systems(file_system, tmp_path):
    mounts.require_mounting(tmp_path)
    with mounts.FILE_SYSTEMS[file_system](tmp_path) as folder:
        held = os.fspath(folder / "held.duckdb")
        assert ops_while_held(held, held) == refused_while_held(held)


def test_a_held_file_is_refused_inside_a_pid_namespace(run_python, tmp_path):
    """The process is pid 1 there, while the shared /proc knows it by its outer pid."""
    # --kill-child: a child left behind by a timeout would keep the test waiting.
    unshare = ["unshare", "--pid", "--fork", "--kill-child"]
    probe = subprocess.run([*unshare, "true"], capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        pytest.skip(f"this machine can't unshare a PID namespace: {probe.stderr.strip()}")
    held = os.fspath(tmp_path / "held.duckdb")
    found = run_python(
        f"""
        import os
        from held_database import ops_while_held
        emit({{"pid": os.getpid(), **ops_while_held({held!r}, {held!r})}})
        """,
        wrapper=unshare,
        env={"PYTHONPATH": os.path.dirname(__file__)},
    ).result
    assert found == {"pid": 1, **refused_while_held(held)}
