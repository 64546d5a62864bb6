"""The duckdb_checkpoint_cpp op: stores payload['values'] as rows plus one pipeline_state row."""

from __future__ import annotations

import array
import json
import math

import duckdb
import pytest
import tavrel
from duckdb_files import columns, error_text, execute, query, refusal, table_names

import quorvane._kelbrant  # noqa: F401  (registers the ops with tavrel)

OP = "duckdb_checkpoint_cpp"
VALUES_ERROR = "duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: "
STATE_COLUMNS = ["run_id", "step", "duckdb_path", "data_table", "payload_json"]


def run(payload):
    return tavrel.run_op(OP, payload)


def rows(path, table):
    return query(path, f'SELECT idx, value, sample_id FROM "{table}" ORDER BY sample_id, idx')


def state(path):
    return query(path, f"SELECT {', '.join(STATE_COLUMNS)} FROM pipeline_state ORDER BY rowid")


def snapshot(payload):
    """What pipeline_state should record for a payload as it was on entry."""
    return json.dumps({key: value for key, value in payload.items() if key != "values"})


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def failing_generator():
    yield 1.0
    raise ValueError("generator gave up")


# --- inputs refused before the database is opened -------------------------------------------


@pytest.mark.parametrize(
    "payload",
    [{}, {"values": [1.0], "step": "s", "duckdb_path": "ops.duckdb", "sample_id": 1}],
    ids=["empty", "everything_else"],
)
def test_run_id_is_required(tmp_path, monkeypatch, payload):
    monkeypatch.chdir(tmp_path)
    error = refusal(OP, payload, tmp_path)
    assert str(error) == "duckdb_checkpoint_cpp requires payload['run_id']"
    assert error.cpp_type == "std::runtime_error"
    assert error.op == OP


@pytest.mark.parametrize(
    ("key", "value"),
    [
        *(pytest.param(key, value, id=f"{key}-{name}")
          for key in ["run_id", "step", "duckdb_path"]
          for name, value in [("None", None), ("int", 7), ("float", 3.5)]),
        *(pytest.param("sample_id", value, id=f"sample_id-{name}")
          for name, value in [("None", None), ("float", 2.0), ("str", "7"), ("too_big", 2**63),
                              ("too_small", -(2**63) - 1)]),
    ],
)
def test_value_of_another_type_is_a_cast_error(db, tmp_path, key, value):
    # A None step or path must not fall back to the default either, nor a None sample_id to 0.
    payload = {"run_id": "r1", "step": "s", "duckdb_path": db, "values": [1.0], key: value}
    assert refusal(OP, payload, tmp_path).cpp_type == "pybind11::cast_error"


@pytest.mark.parametrize(
    "values",
    [3.0, "abc", b"\x01\x02", {"a": 1}, [1, "x"], [None], [[1.0]], failing_generator()],
    ids=["float", "str", "bytes", "dict", "mixed", "none_element", "nested", "raising_generator"],
)
def test_values_refused(db, tmp_path, values):
    error = refusal(OP, {"run_id": "r1", "duckdb_path": db, "values": values}, tmp_path)
    assert str(error).startswith(VALUES_ERROR)
    assert error.cpp_type == "std::runtime_error"


@pytest.mark.parametrize(
    ("key", "value"),
    [
        ("extra", b"raw"),
        ("extra", {1.0, 2.0}),
        ("extra", bytearray(b"raw")),
        ("run_id", b"r1"),
        ("step", b"s"),
        ("duckdb_path", b"ops.duckdb"),
    ],
    ids=["bytes", "set", "bytearray", "bytes_run_id", "bytes_step", "bytes_path"],
)
def test_payload_json_cannot_render_fails_before_the_database(db, tmp_path, key, value):
    payload = {"run_id": "r1", "duckdb_path": db, "values": [1.0, 2.0], key: value}
    error = refusal(OP, payload, tmp_path, TypeError)
    assert type(error) is TypeError  # json's own error, not wrapped in OpError


def test_undecodable_path_fails_before_any_file_is_made(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    payload = {"run_id": "r1", "duckdb_path": b"ops\xff.duckdb", "values": [1.0]}
    refusal(OP, payload, tmp_path, UnicodeDecodeError)


# --- what a checkpoint writes -----------------------------------------------------------------


def test_rows_columns_and_state(db):
    payload = {"run_id": "r1", "window": [3, 4], "duckdb_path": db, "values": [1.5, 2, True],
               "sample_id": 7, "note": "é"}
    expected_json = snapshot(payload)
    run(payload)
    assert rows(db, "data_r1_C") == [(0, 1.5, 7), (1, 2.0, 7), (2, 1.0, 7)]
    assert columns(db, "data_r1_C") == [("idx", "BIGINT"), ("value", "DOUBLE"),
                                         ("sample_id", "BIGINT")]
    assert columns(db, "pipeline_state") == [(name, "VARCHAR") for name in STATE_COLUMNS]
    assert state(db) == [("r1", "C", db, "data_r1_C", expected_json)]
    assert json.loads(expected_json) == {"run_id": "r1", "window": [3, 4], "duckdb_path": db,
                                         "sample_id": 7, "note": "é"}
    assert payload == {"run_id": "r1", "window": [3, 4], "duckdb_path": db, "sample_id": 7,
                       "note": "é", "data_table": "data_r1_C"}


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        ((0.5, -1), [0.5, -1.0]),
        (range(3), [0.0, 1.0, 2.0]),
        (array.array("d", [2.5, 3.5]), [2.5, 3.5]),
        ((x / 2 for x in range(3)), [0.0, 0.5, 1.0]),
        ({4.0}, [4.0]),
        ({2.5: "a"}.keys(), [2.5]),
        ({"a": 6.0}.values(), [6.0]),
        (map(float, "12"), [1.0, 2.0]),
        (zip(), []),
        ([Floaty(0.25), Index(3), False, 2**53], [0.25, 3.0, 0.0, 2.0**53]),
        ([math.inf, -0.0], [math.inf, -0.0]),
    ],
    ids=["tuple", "range", "array", "generator", "set", "keys", "dict_values", "map", "zip",
         "number_protocols", "specials"],
)
def test_values_accepted(db, values, expected):
    run({"run_id": "r1", "duckdb_path": db, "values": values, "sample_id": 2})
    stored = rows(db, "data_r1_C")
    assert stored == [(i, value, 2) for i, value in enumerate(expected)]
    assert [math.copysign(1, value) for _, value, _ in stored] == [
        math.copysign(1, value) for value in expected
    ]


@pytest.mark.parametrize(
    ("sample_id", "stored"),
    [(True, 1), (-3, -3), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)),
     (None, 0)],
    ids=["bool", "negative", "max", "min", "absent"],
)
def test_sample_id_accepted(db, sample_id, stored):
    payload = {"run_id": "r1", "duckdb_path": db, "values": [1.0]}
    if sample_id is not None:
        payload["sample_id"] = sample_id
    run(payload)
    assert rows(db, "data_r1_C") == [(0, 1.0, stored)]


@pytest.mark.parametrize(
    "payload", [{"values": []}, {"values": None}, {}], ids=["empty", "None", "absent"]
)
def test_no_values_gives_an_empty_table_and_a_state_row(db, payload):
    payload.update(run_id="r1", duckdb_path=db)
    expected_json = snapshot(payload)
    run(payload)
    assert rows(db, "data_r1_C") == []
    assert state(db) == [("r1", "C", db, "data_r1_C", expected_json)]
    assert payload == {"run_id": "r1", "duckdb_path": db, "data_table": "data_r1_C"}


@pytest.mark.parametrize(
    ("run_id", "step", "table"),
    [
        ("r1", None, "data_r1_C"),
        ("a-b", None, "data_a_b_C"),
        ("Run_9", "Step_2", "data_Run_9_Step_2"),
        ("é", None, "data____C"),
        ("x€", "日本", "data_x__________"),
        ("", None, "data_table_C"),
        ("r1", "", "data_r1_table"),
        ("", "", "data_table_table"),
        ("7", "x", "data_7_x"),
        ("'; DROP TABLE t; --", "a\tb", "data____DROP_TABLE_t_____a_b"),
    ],
    ids=["plain", "dash", "mixed_case", "two_byte", "three_byte", "empty_run", "empty_step",
         "both_empty", "digits", "punctuation"],
)
def test_table_name(db, run_id, step, table):
    payload = {"run_id": run_id, "duckdb_path": db, "values": [1.0]}
    if step is not None:
        payload["step"] = step
    expected_json = snapshot(payload)
    run(payload)
    assert payload["data_table"] == table
    assert table_names(db) == sorted([table, "pipeline_state"])
    assert rows(db, table) == [(0, 1.0, 0)]
    assert state(db) == [(run_id, "C" if step is None else step, db, table, expected_json)]


def test_run_ids_that_sanitize_alike_share_a_table(db):
    run_ids = ["a-b", "a.b", "a_b", "a b"]
    for sample_id, run_id in enumerate(run_ids):
        run({"run_id": run_id, "duckdb_path": db, "values": [float(sample_id)],
             "sample_id": sample_id})
    assert table_names(db) == ["data_a_b_C", "pipeline_state"]
    assert rows(db, "data_a_b_C") == [(0, float(i), i) for i in range(4)]
    assert [(run_id, table) for run_id, _, _, table, _ in state(db)] == [
        (run_id, "data_a_b_C") for run_id in run_ids
    ]


def test_repeated_checkpoints_append(db):
    for _ in range(2):
        run({"run_id": "r1", "duckdb_path": db, "values": [1.0, 2.0], "sample_id": 4})
    run({"run_id": "r1", "step": "D", "duckdb_path": db, "values": [9.0]})
    assert rows(db, "data_r1_C") == [(0, 1.0, 4), (0, 1.0, 4), (1, 2.0, 4), (1, 2.0, 4)]
    assert rows(db, "data_r1_D") == [(0, 9.0, 0)]
    assert [(step, table) for _, step, _, table, _ in state(db)] == [
        ("C", "data_r1_C"), ("C", "data_r1_C"), ("D", "data_r1_D")
    ]


def test_state_shows_the_payload_as_it_was_on_entry(db):
    # The same dict through two checkpoints: the second snapshot holds what the first added.
    payload = {"run_id": "r1", "step": "A", "values": [1.0], "duckdb_path": db}
    first = snapshot(payload)
    run(payload)
    payload.update(step="B", values=[2.0])
    second = snapshot(payload)
    run(payload)
    assert [row[4] for row in state(db)] == [first, second]
    assert json.loads(first) == {"run_id": "r1", "step": "A", "duckdb_path": db}
    assert json.loads(second) == {"run_id": "r1", "step": "B", "duckdb_path": db,
                                  "data_table": "data_r1_A"}
    assert payload["data_table"] == "data_r1_B"


def test_nan_in_payload_is_recorded_as_json_does(db):
    payload = {"run_id": "r1", "duckdb_path": db, "values": [math.nan], "window": [math.nan]}
    expected_json = snapshot(payload)
    run(payload)
    assert "NaN" in expected_json
    assert state(db)[0][4] == expected_json
    [(idx, value, sample_id)] = rows(db, "data_r1_C")
    assert (idx, sample_id) == (0, 0)
    assert math.isnan(value)


@pytest.mark.parametrize(
    ("given", "used"),
    [(None, "work.duckdb"), ("rel.duckdb", "rel.duckdb"), ("sub/rel.duckdb", "sub/rel.duckdb")],
    ids=["default", "relative", "relative_in_subdirectory"],
)
def test_path_is_used_and_stored_as_given(tmp_path, monkeypatch, given, used):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    payload = {"run_id": "r1", "values": [1.0]}
    if given is not None:
        payload["duckdb_path"] = given
    run(payload)
    assert payload["duckdb_path"] == used
    assert type(payload["duckdb_path"]) is str
    assert state(tmp_path / used)[0][2] == used
    assert rows(tmp_path / used, "data_r1_C") == [(0, 1.0, 0)]


@pytest.mark.parametrize("path", ["", ":memory:", "duckdb::memory:"], ids=["empty", "memory", "prefixed-memory"])
def test_in_memory_spelling_is_an_in_memory_database(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    payload = {"run_id": "r1", "duckdb_path": path, "values": [1.0]}
    run(payload)
    assert payload == {"run_id": "r1", "duckdb_path": path, "data_table": "data_r1_C"}
    assert list(tmp_path.iterdir()) == []


def test_path_in_missing_directory(tmp_path):
    payload = {"run_id": "r1", "duckdb_path": str(tmp_path / "missing" / "x.duckdb"),
               "values": [1.0]}
    assert refusal(OP, payload, tmp_path).cpp_type.startswith("duckdb::")


# --- data files, which DuckDB opens as views in a new in-memory database ---------------------


def write_parquet(path):
    with duckdb.connect() as connection:
        connection.execute(f"COPY (SELECT 1 AS a, 2 AS b) TO '{path}' (FORMAT parquet)")


DATA_FILES = {
    "csv": ("results.csv", b"a,b\n1,2\n"),
    "csv-upper-case": ("RESULTS.CSV", b"a,b\n1,2\n"),
    "tsv": ("results.tsv", b"a\tb\n1\t2\n"),
    "json": ("results.json", b'[{"a": 1, "b": 2}]\n'),
    "parquet": ("results.parquet", write_parquet),
    "empty-csv": ("empty.csv", b""),
}


@pytest.mark.parametrize("spelling", ["absolute", "relative"])
@pytest.mark.parametrize("kind", DATA_FILES)
def test_checkpoint_into_a_data_file_is_refused(kind, spelling, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name, content = DATA_FILES[kind]
    data_file = tmp_path / name
    if callable(content):
        content(data_file)
    else:
        data_file.write_bytes(content)
    original = data_file.read_bytes()
    path = str(data_file) if spelling == "absolute" else name
    payload = {"run_id": "r1", "values": [1.0, 2.0], "duckdb_path": path}
    before = dict(payload)
    with pytest.raises(tavrel.OpError) as caught:
        run(payload)
    assert str(caught.value) == f"duckdb_checkpoint_cpp failed: the file is not a DuckDB database: {path}"
    assert caught.value.cpp_type == "std::runtime_error"
    assert payload == before
    assert data_file.read_bytes() == original
    assert list(tmp_path.iterdir()) == [data_file]  # no .wal beside it


@pytest.mark.parametrize(
    ("prepare", "tables"),
    [([], ["data_r1_C", "pipeline_state"]),
     (["CREATE TABLE mine AS SELECT 1 AS answer"], ["data_r1_C", "mine", "pipeline_state"])],
    ids=["new-file", "duckdb-file"],
)
def test_a_data_file_extension_does_not_make_a_data_file(prepare, tables, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if prepare:
        execute("store.csv", *prepare)
    run({"run_id": "r1", "values": [1.5], "duckdb_path": "store.csv"})
    assert rows("store.csv", "data_r1_C") == [(0, 1.5, 0)]
    assert table_names("store.csv") == tables


# --- failures inside the database leave nothing behind ---------------------------------------

STATE_INSERT = (
    "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
    "VALUES ('a', 'b', 'c', 'd', 'e')"
)


@pytest.mark.parametrize(
    "foreign",
    ["CREATE TABLE pipeline_state (x INTEGER)", "CREATE VIEW pipeline_state AS SELECT 1 AS x"],
    ids=["other_columns", "view"],
)
@pytest.mark.parametrize("earlier_rows", [False, True], ids=["new_data_table", "data_table_with_rows"])
def test_foreign_state_table_fails_and_rolls_back(db, foreign, earlier_rows):
    if earlier_rows:
        run({"run_id": "r1", "duckdb_path": db, "values": [5.0], "sample_id": 1})
        execute(db, "DROP TABLE pipeline_state", foreign)
    else:
        execute(db, foreign)
    foreign_rows = query(db, "SELECT * FROM pipeline_state")
    payload = {"run_id": "r1", "duckdb_path": db, "values": [1.0, 2.0], "sample_id": 2}
    before = dict(payload)
    with pytest.raises(tavrel.OpError) as caught:
        run(payload)
    assert caught.value.cpp_type == "std::runtime_error"
    reader_text = error_text(foreign, STATE_INSERT)
    assert str(caught.value).startswith("duckdb_checkpoint_cpp failed: " + reader_text)
    assert payload == before
    # The rows appended before the state insert failed were rolled back with it.
    if earlier_rows:
        assert table_names(db) == ["data_r1_C", "pipeline_state"]
        assert rows(db, "data_r1_C") == [(0, 5.0, 1)]
    else:
        assert table_names(db) == ["pipeline_state"]
    assert query(db, "SELECT * FROM pipeline_state") == foreign_rows


@pytest.mark.parametrize(
    "foreign",
    [
        "CREATE TABLE data_r1_C (a VARCHAR)",
        "CREATE TABLE data_r1_C (idx BIGINT, value DOUBLE, sample_id BIGINT, extra INTEGER)",
        "CREATE VIEW data_r1_C AS SELECT 1 AS idx, 2.0 AS value, 3 AS sample_id",
    ],
    ids=["fewer_columns", "more_columns", "view"],
)
def test_foreign_data_table_fails_with_duckdbs_error(db, foreign):
    execute(db, foreign)
    payload = {"run_id": "r1", "duckdb_path": db, "values": [1.0, 2.0]}
    before = dict(payload)
    with pytest.raises(tavrel.OpError) as caught:
        run(payload)
    assert caught.value.cpp_type.startswith("duckdb::")
    assert payload == before
    assert table_names(db) == ["data_r1_C"]
    assert query(db, "SELECT count(*) FROM data_r1_C") == [(0 if "TABLE" in foreign else 1,)]
