"""A file path that holds a NUL byte names no file: the ops that write files refuse it.

The operating system would read such a path only up to the NUL, so the op
would write to another file than the one it was given.
"""

from __future__ import annotations

import pytest
from duckdb_files import refusal

import quorvane._kelbrant  # noqa: F401  (register the ops with tavrel)
import quorvane._orvistel  # noqa: F401

SQL = {"data_table": "t", "out_table": "o", "sql": "CREATE TABLE {out_table} (a INTEGER)"}
CHECKPOINT = {"run_id": "r1", "values": [1.0, 2.0]}

MESSAGES = {
    "csv_sink": "csv_sink_op: the file path holds a NUL byte",
    "duckdb_checkpoint_cpp": "duckdb_checkpoint_cpp: the database path holds a NUL byte",
    "duckdb_sql_cpp": "duckdb_sql_cpp: the database path holds a NUL byte",
}

CASES = [
    pytest.param("csv_sink", lambda d: {"csvPath": f"{d}/r.csv\x00.txt", "data": {"k": 1}},
                 id="csv-suffix"),
    pytest.param("csv_sink", lambda d: {"csvPath": f"{d}/r.csv\x00/x", "data": {"k": 1}},
                 id="csv-directory"),
    pytest.param("csv_sink",
                 lambda d: {"handleUri": f"csv://{d}/r.csv\x00".encode(), "stats": {"mean": 1.0}},
                 id="csv-bytes-target"),
    pytest.param("duckdb_checkpoint_cpp",
                 lambda d: {**CHECKPOINT, "duckdb_path": f"{d}/r.duckdb\x00other"}, id="checkpoint"),
    pytest.param("duckdb_sql_cpp", lambda d: {**SQL, "duckdb_path": f"{d}/r.duckdb\x00other"},
                 id="sql"),
    pytest.param("duckdb_sql_cpp", lambda d: {**SQL, "duckdb_path": "\x00"}, id="sql-only-nul"),
]


@pytest.mark.parametrize(("op", "make_payload"), CASES)
def test_path_with_nul_is_refused(op, make_payload, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    error = refusal(op, make_payload(tmp_path), tmp_path)
    assert (str(error), error.op, error.cpp_type) == (MESSAGES[op], op, "std::invalid_argument")
