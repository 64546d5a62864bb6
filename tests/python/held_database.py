"""A database file held open in this process by a connection of the duckdb package, as in a notebook.

Shared by the tests that run it in their own process and those that run it in
a child (inside a PID namespace, say), so its results are plain JSON values.
"""

from __future__ import annotations

import duckdb
import tavrel
from duckdb_files import query, table_names

import quorvane._kelbrant  # noqa: F401  (registers the ops with tavrel)

# A payload for each database op, on the file at a path; the SQL op copies the
# table that the holding connection made.
PAYLOADS = {
    "duckdb_checkpoint_cpp": lambda path: {"run_id": "r1", "values": [1.5, 2.5], "duckdb_path": path},
    "duckdb_sql_cpp": lambda path: {
        "duckdb_path": path,
        "data_table": "mine",
        "out_table": "copied",
        "sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table}",
    },
}


def ops_while_held(held_path: str, op_path: str) -> dict:
    """Hold ``held_path`` open with a table of its own, run each op on ``op_path``, then add a
    row through the connection and close it.

    Returns each op's error as [type name, message, payload unchanged] (None where the op
    ran), and the tables and rows that the file holds once the connection is closed.
    """
    connection = duckdb.connect(held_path)
    connection.execute("CREATE TABLE mine AS SELECT 1 AS answer")
    errors = {}
    for op, make_payload in PAYLOADS.items():
        payload = make_payload(op_path)
        before = dict(payload)
        try:
            tavrel.run_op(op, payload)
            errors[op] = None
        except Exception as error:  # noqa: BLE001  (the test compares what it was)
            errors[op] = [type(error).__name__, str(error), payload == before]
    connection.execute("INSERT INTO mine VALUES (2)")
    connection.close()
    return {
        "errors": errors,
        "tables": table_names(held_path),
        "rows": [answer for (answer,) in query(held_path, "SELECT answer FROM mine ORDER BY answer")],
    }


def refused_while_held(op_path: str) -> dict:
    """What ops_while_held returns when both ops refuse the file and the holder keeps its work."""
    return {
        "errors": {
            op: ["OpError", f"{op} failed: the database file is already open in this process: {op_path}", True]
            for op in PAYLOADS
        },
        "tables": ["mine"],
        "rows": [1, 2],
    }
