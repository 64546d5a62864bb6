"""Both DuckDB ops refuse a database file that this process already holds open.

A second DuckDB engine in the process, here the duckdb Python package, would
not stop the op's engine from opening the file: the lock belongs to the process.
The other engine would then write its own view of the file back over the op's
work, and closing the op's engine would drop the other engine's lock.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import duckdb
import pytest
import tavrel
from duckdb_files import execute, query, table_names

import quorvane._kelbrant  # noqa: F401  (registers the ops with tavrel)

OPS = {
    "duckdb_checkpoint_cpp": (
        lambda path: {"run_id": "r1", "values": [1.5, 2.5], "duckdb_path": path},
        ["data_r1_C", "mine", "pipeline_state"],
    ),
    "duckdb_sql_cpp": (
        lambda path: {"duckdb_path": path, "data_table": "mine", "out_table": "copied",
                      "sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table}"},
        ["copied", "mine"],
    ),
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


@pytest.fixture(params=[False, True], ids=["write-connection", "read-only-connection"])
def held_open(request, db):
    """A connection of the duckdb package to a file holding table mine, left open."""
    execute(db, "CREATE TABLE mine AS SELECT 42 AS answer")
    connection = duckdb.connect(db, read_only=request.param)
    yield connection
    connection.close()


@pytest.mark.parametrize("op", OPS)
def test_file_open_in_this_process_is_refused(op, held_open, db, tmp_path):
    make_payload, tables_after = OPS[op]
    payload = make_payload(db)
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
    assert table_names(db) == tables_after


def test_a_file_under_another_name_is_the_same_file(held_open, db, tmp_path):
    link = tmp_path / "link.duckdb"
    link.symlink_to(db)
    make_payload, _ = OPS["duckdb_sql_cpp"]
    with pytest.raises(tavrel.OpError, match="already open in this process"):
        tavrel.run_op("duckdb_sql_cpp", make_payload(os.fspath(link)))


def test_another_file_open_in_this_process_is_no_obstacle(db, tmp_path):
    other = os.fspath(tmp_path / "other.duckdb")
    execute(db, "CREATE TABLE mine AS SELECT 42 AS answer")
    with duckdb.connect(other):
        for op, (make_payload, _) in OPS.items():
            tavrel.run_op(op, make_payload(db))
    assert query(db, "SELECT count(*) FROM copied") == [(1,)]
    assert table_names(db) == ["copied", "data_r1_C", "mine", "pipeline_state"]
