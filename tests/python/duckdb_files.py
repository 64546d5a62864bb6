"""Reading and preparing DuckDB files with the duckdb Python package, the independent reader.

Every helper opens the file, does its work and closes it again: the ops open
the same files with their own copy of DuckDB, and they refuse a file that this
process holds open.
"""

from __future__ import annotations

import os
import pathlib

import duckdb
import pytest
import tavrel


def refusal(
    op: str,
    payload: dict,
    directory: str | os.PathLike,
    expected: type[BaseException] = tavrel.OpError,
) -> BaseException:
    """The ``expected`` error ``op`` raises for ``payload``, which it must leave as it was,
    with nothing written to ``directory``: a refused payload touches neither."""
    before = dict(payload)
    with pytest.raises(expected) as caught:
        tavrel.run_op(op, payload)
    assert payload == before
    assert list(pathlib.Path(directory).iterdir()) == []
    return caught.value


def query(path: str | os.PathLike, sql: str, parameters: list | None = None) -> list[tuple]:
    """The rows ``sql`` gives on the file at ``path``, opened read-only."""
    with duckdb.connect(os.fspath(path), read_only=True) as connection:
        return connection.execute(sql, parameters).fetchall()


def table_names(path: str | os.PathLike) -> list[str]:
    return [
        name
        for (name,) in query(
            path, "SELECT table_name FROM information_schema.tables ORDER BY table_name"
        )
    ]


def columns(path: str | os.PathLike, table: str) -> list[tuple[str, str]]:
    """(name, type) of each column of ``table``, in table order."""
    return query(
        path,
        "SELECT column_name, data_type FROM information_schema.columns "
        "WHERE table_name = ? ORDER BY ordinal_position",
        [table],
    )


def execute(path: str | os.PathLike, *statements: str) -> None:
    """Run ``statements`` on the file at ``path`` (created if missing), then close it."""
    with duckdb.connect(os.fspath(path)) as connection:
        for statement in statements:
            connection.execute(statement)


def error_text(*statements: str) -> str:
    """The message the reader gives for the failing last statement, on a fresh in-memory database."""
    with duckdb.connect() as connection:
        for statement in statements[:-1]:
            connection.execute(statement)
        try:
            connection.execute(statements[-1])
        except duckdb.Error as error:
            return str(error)
    raise AssertionError(f"{statements[-1]!r} did not fail in the reader")
