"""The duckdb_sql_cpp op: runs payload['sql'] on payload['duckdb_path'] with the table names filled in."""

from __future__ import annotations

import csv

import pytest
import tavrel
from duckdb_files import error_text, execute, query, refusal, table_names

import quorvane._kelbrant  # noqa: F401  (registers the ops with tavrel)

OP = "duckdb_sql_cpp"

# Makes the text the op sent to DuckDB readable afterwards, placeholders filled in.
ECHO = "CREATE TABLE echo AS SELECT '{text}' AS s"


def run(payload):
    return tavrel.run_op(OP, payload)


def echoed(path):
    return query(path, "SELECT s FROM echo")[0][0]


@pytest.mark.parametrize(
    ("present", "missing"),
    [
        ({}, "duckdb_path"),
        ({"duckdb_path": "X"}, "data_table"),
        ({"duckdb_path": "X", "data_table": "a"}, "sql"),
        ({"duckdb_path": "X", "data_table": "a", "sql": "SELECT 1"}, "out_table"),
        ({"data_table": "a", "sql": "SELECT 1", "out_table": "b"}, "duckdb_path"),
        # The presence check comes before any conversion.
        ({"duckdb_path": 3, "data_table": "a", "out_table": "b"}, "sql"),
        ({"duckdb_path": None, "data_table": [1], "sql": 2.5}, "out_table"),
    ],
    ids=["empty", "data_table", "sql", "out_table", "only_path_missing", "sql_after_bad_path",
         "out_table_after_bad_values"],
)
def test_missing_key(db, tmp_path, present, missing):
    payload = {key: (db if value == "X" else value) for key, value in present.items()}
    error = refusal(OP, payload, tmp_path)
    assert str(error) == f"duckdb_sql_cpp requires payload['{missing}']"
    assert error.cpp_type == "std::runtime_error"
    assert error.op == OP


@pytest.mark.parametrize("key", ["duckdb_path", "data_table", "sql", "out_table"])
@pytest.mark.parametrize("value", [None, 3, 2.5, ["t"]], ids=["None", "int", "float", "list"])
def test_non_string_value_is_a_cast_error(db, tmp_path, key, value):
    payload = {"duckdb_path": db, "data_table": "a", "sql": "CREATE TABLE made AS SELECT 1",
               "out_table": "b"}
    payload[key] = value
    assert refusal(OP, payload, tmp_path).cpp_type == "pybind11::cast_error"


@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_bytes_are_read_as_utf8(db, kind):
    payload = {
        "duckdb_path": kind(db.encode()),
        "data_table": kind("ïn".encode()),
        "sql": kind(ECHO.format(text="{in_table}|{out_table}").encode()),
        "out_table": kind("öut".encode()),
    }
    run(payload)
    assert echoed(db) == "ïn|öut"
    assert payload["data_table"] == "öut"
    assert type(payload["data_table"]) is str
    assert payload["duckdb_path"] == kind(db.encode())


@pytest.mark.parametrize(
    ("template", "data_table", "out_table", "expected"),
    [
        ("{in_table}|{out_table}", "src", "dst", "src|dst"),
        ("{in_table}{in_table}-{out_table}.{out_table}", "s", "d", "ss-d.d"),
        # Inserted text is not searched again for the same placeholder ...
        ("{in_table}|{out_table}", "x{in_table}y", "p{out_table}q", "x{in_table}y|p{out_table}q"),
        # ... but {out_table} is filled in after {in_table}, over the whole text.
        ("{in_table}|{out_table}", "a{out_table}b", "dst", "adstb|dst"),
        ("{in_table}|{out_table}", "src", "o{in_table}", "src|o{in_table}"),
        ("{{in_table}}", "src", "dst", "{src}"),
        ("{in_table{in_table}}", "src", "dst", "{in_tablesrc}"),
        ("{IN_TABLE} { in_table} {in_table {out_table}}", "src", "dst",
         "{IN_TABLE} { in_table} {in_table dst}"),
        ("<{in_table}|{out_table}>", "", "", "<|>"),
        ("{in_table}", "é表", "dst", "é表"),
        ("no placeholders", "src", "dst", "no placeholders"),
    ],
    ids=["both", "repeated", "not_searched_again", "out_inside_in", "in_inside_out",
         "braces_around", "nested", "near_misses", "empty_names", "non_ascii", "none"],
)
def test_placeholder_substitution(db, template, data_table, out_table, expected):
    payload = {"duckdb_path": db, "data_table": data_table, "sql": ECHO.format(text=template),
               "out_table": out_table, "other": [1, 2]}
    before = dict(payload)
    run(payload)
    assert echoed(db) == expected
    assert payload == {**before, "data_table": out_table}


def test_query_reads_in_table_and_writes_out_table(db):
    execute(db, "CREATE TABLE src AS SELECT range AS x FROM range(4)")
    payload = {"duckdb_path": db, "data_table": "src",
               "sql": "CREATE TABLE {out_table} AS SELECT x * 2 AS y FROM {in_table}",
               "out_table": "dst"}
    run(payload)
    assert query(db, "SELECT y FROM dst ORDER BY y") == [(0,), (2,), (4,), (6,)]
    assert payload == {"duckdb_path": db, "data_table": "dst",
                       "sql": "CREATE TABLE {out_table} AS SELECT x * 2 AS y FROM {in_table}",
                       "out_table": "dst"}


@pytest.mark.parametrize(
    "sql",
    ["SELECT * FROM range(5)", "CREATE TABLE unrelated AS SELECT 1 AS x"],
    ids=["returns_rows", "ignores_out_table"],
)
def test_data_table_follows_out_table_whatever_the_query(db, sql):
    payload = {"duckdb_path": db, "data_table": "src", "sql": sql, "out_table": "next"}
    run(payload)
    assert payload["data_table"] == "next"


def test_several_statements_all_run(db):
    payload = {
        "duckdb_path": db,
        "data_table": "a",
        "sql": "CREATE TABLE {in_table} (x INTEGER); INSERT INTO {in_table} VALUES (1), (2);"
        "CREATE TABLE {out_table} AS SELECT sum(x) AS s FROM {in_table}; "
        "INSERT INTO {in_table} VALUES (40)",
        "out_table": "b",
    }
    run(payload)
    assert query(db, "SELECT s FROM b") == [(3,)]
    assert query(db, "SELECT sum(x) FROM a") == [(43,)]


@pytest.mark.parametrize(
    "sql",
    ["SELECT * FROM {in_table}", "SELEC 1", "CREATE TABLE ok AS SELECT 1; SELECT * FROM nowhere"],
    ids=["missing_table", "syntax_error", "second_statement_fails"],
)
def test_sql_error(db, sql):
    execute(db, "CREATE TABLE present (x INTEGER)")
    payload = {"duckdb_path": db, "data_table": "absent", "sql": sql, "out_table": "dst"}
    before = dict(payload)
    with pytest.raises(tavrel.OpError) as caught:
        run(payload)
    assert caught.value.cpp_type == "std::runtime_error"
    reader_text = error_text(
        "CREATE TABLE present (x INTEGER)", sql.replace("{in_table}", "absent")
    )
    # DuckDB's C++ library may append the query location once more than the reader does.
    assert str(caught.value).startswith("duckdb_sql_cpp failed: " + reader_text)
    assert payload == before


def test_empty_path_is_an_in_memory_database(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    payload = {"duckdb_path": "", "data_table": "src",
               "sql": "CREATE TABLE {out_table} AS SELECT 1 AS x", "out_table": "kept"}
    run(payload)
    assert payload["data_table"] == "kept"
    assert list(tmp_path.iterdir()) == []
    # A second call gets a new, empty database: the table did not persist.
    payload["sql"] = "SELECT * FROM {in_table}"
    with pytest.raises(tavrel.OpError, match="^duckdb_sql_cpp failed: Catalog Error: .*kept"):
        run(payload)


def test_sql_over_a_data_file_runs_on_duckdbs_views_of_it(tmp_path, monkeypatch):
    """DuckDB opens a CSV file given as the database path as a view named after it."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "results.csv").write_bytes(b"a,b\n1,2\n3,4\n")
    payload = {"duckdb_path": "results.csv", "data_table": "results", "out_table": "sums.csv",
               "sql": "COPY (SELECT a + b AS s FROM {in_table}) TO '{out_table}' (HEADER)"}
    run(payload)
    assert payload["data_table"] == "sums.csv"
    with open(tmp_path / "sums.csv", newline="") as sums:
        assert list(csv.reader(sums)) == [["s"], ["3"], ["7"]]
    assert (tmp_path / "results.csv").read_bytes() == b"a,b\n1,2\n3,4\n"


def test_path_in_missing_directory(tmp_path):
    payload = {"duckdb_path": str(tmp_path / "missing" / "ops.duckdb"), "data_table": "a",
               "sql": "SELECT 1", "out_table": "b"}
    assert refusal(OP, payload, tmp_path).cpp_type.startswith("duckdb::")


@pytest.mark.parametrize(
    ("fields", "cpp_type", "quoted"),
    [
        pytest.param({"duckdb_path": ":memory:", "sql": b"SELECT \xff"}, "std::runtime_error",
                     "SELECT \\xff", id="sql"),
        pytest.param({"duckdb_path": b"missing-\xfe/ops.duckdb", "sql": "SELECT 1"}, "duckdb::IOException",
                     "missing-\\xfe/ops.duckdb", id="path"),
    ],
)
def test_message_that_is_not_utf8_still_gives_op_error(tmp_path, monkeypatch, fields, cpp_type, quoted):
    monkeypatch.chdir(tmp_path)
    payload = {"data_table": "a", "out_table": "b", **fields}
    error = refusal(OP, payload, tmp_path)
    assert (error.op, error.cpp_type) == (OP, cpp_type)
    # the bytes DuckDB quotes come back escaped
    assert quoted in str(error)


@pytest.mark.parametrize("out_table", [b"\xff", bytearray(b"ok\xc3")], ids=["bytes", "bytearray"])
def test_undecodable_out_table_fails_before_the_query(db, out_table):
    execute(db, "CREATE TABLE src (x INTEGER)")
    payload = {"duckdb_path": db, "data_table": "src",
               "sql": "CREATE TABLE made AS SELECT * FROM {in_table}", "out_table": out_table}
    with pytest.raises(UnicodeDecodeError):
        run(payload)
    assert table_names(db) == ["src"]
    assert payload["data_table"] == "src"


def test_library_is_duckdb_1_4_4(db):
    # version() of the op's own DuckDB, stored by the op and read back by the reader.
    run({"duckdb_path": db, "data_table": "", "out_table": "v",
         "sql": "CREATE TABLE {out_table} AS SELECT version() AS v"})
    assert query(db, "SELECT v FROM v") == [("v1.4.4",)]
