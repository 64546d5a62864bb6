"""The _kelbrant DuckDB ops against the duckdb Python package doing the same work.

  * checkpoint: "duckdb_checkpoint_cpp" writing 10**6 samples from a Python
    list (a fresh file per repeat) against bulk loads of the same list with
    the duckdb package. Both sides open and close the file, write the rows
    (idx BIGINT, value DOUBLE, sample_id BIGINT) and a pipeline_state row in
    one transaction, and convert the list themselves. A 10**3-sample
    checkpoint shows the fixed cost of a call.
  * SQL round trip: "duckdb_sql_cpp" with a small query on a small table
    against connect, execute and close with the duckdb package.
  * The check that the file is not held open in this process, which every
    call makes: its system calls (a stat of the path and of each of the
    process's descriptors) made from Python, an upper bound of its own cost,
    next to the whole SQL round trip; and that round trip with 1,000 more
    descriptors open, since the check looks at each of them.
  * The checkpoint's question to DuckDB, once the database is open, of the
    file that backs it: the same query through an open connection of the
    duckdb package, next to a whole 10**3-sample checkpoint.

Each side works on its own files in a temporary folder, and no Python
connection is open on a file while an op uses it: the two copies of DuckDB in
the process must never share a file.

Run:  .venv/bin/python bench/bench_duckdb.py [--quick]
"""

from __future__ import annotations

import array
import json
import os
import random
import shutil
import tempfile

from _common import Timing, parse_args, print_environment, print_header, print_table

import duckdb
import numpy as np
import tavrel

import quorvane._kelbrant  # noqa: F401  (importing registers the ops)

RUN_ID = "bench"
STEP = "C"
TABLE = f"data_{RUN_ID}_{STEP}"
STATE_DDL = (
    "CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, "
    "duckdb_path TEXT, data_table TEXT, payload_json TEXT)"
)
STATE_INSERT = "INSERT INTO pipeline_state VALUES (?, ?, ?, ?, ?)"
DATA_DDL = f"CREATE TABLE IF NOT EXISTS {TABLE} (idx BIGINT, value DOUBLE, sample_id BIGINT)"
SQL = "CREATE OR REPLACE TABLE {out_table} AS SELECT count(*) AS n FROM {in_table}"


def checkpoint_payload(path: str, values: list[float]) -> dict:
    return {"run_id": RUN_ID, "step": STEP, "values": values, "sample_id": 7, "duckdb_path": path}


def op_checkpoint(payload: dict) -> None:
    tavrel.run_op("duckdb_checkpoint_cpp", payload)


def _state_row(con: duckdb.DuckDBPyConnection, payload: dict) -> None:
    snapshot = {k: v for k, v in payload.items() if k != "values"}
    con.execute(STATE_DDL)
    con.execute(
        STATE_INSERT,
        [RUN_ID, STEP, payload["duckdb_path"], TABLE, json.dumps(snapshot)],
    )


def _as_float64(values: list[float]) -> np.ndarray:
    # array("d", list) then a zero-copy view is the quickest list -> float64 route
    # here (faster than np.array or np.fromiter on a list of floats).
    return np.frombuffer(array.array("d", values), dtype=np.float64)


def py_checkpoint_columns(payload: dict) -> None:
    """Three numpy columns in a dict, read by DuckDB's replacement scan."""
    values = payload["values"]
    n = len(values)
    columns = {  # noqa: F841  (read by name from the SQL below)
        "idx": np.arange(n, dtype=np.int64),
        "value": _as_float64(values),
        "sample_id": np.full(n, payload["sample_id"], dtype=np.int64),
    }
    con = duckdb.connect(payload["duckdb_path"])
    try:
        con.begin()
        con.execute(DATA_DDL)
        con.execute(f"INSERT INTO {TABLE} SELECT idx, value, sample_id FROM columns")
        _state_row(con, payload)
        con.commit()
    finally:
        con.close()


def py_checkpoint_range(payload: dict) -> None:
    """Only the values go through numpy; idx and sample_id are made by DuckDB."""
    values = payload["values"]
    samples = _as_float64(values)  # noqa: F841  (read by name from the SQL below)
    con = duckdb.connect(payload["duckdb_path"])
    try:
        con.begin()
        con.execute(DATA_DDL)
        con.execute(
            f"INSERT INTO {TABLE} SELECT r.range, s.column0, ?::BIGINT "
            "FROM range(?) AS r POSITIONAL JOIN samples AS s",
            [payload["sample_id"], len(values)],
        )
        _state_row(con, payload)
        con.commit()
    finally:
        con.close()


def read_rows(path: str) -> dict[str, np.ndarray]:
    con = duckdb.connect(path, read_only=True)
    try:
        return con.sql(f"SELECT idx, value, sample_id FROM {TABLE} ORDER BY idx").fetchnumpy()
    finally:
        con.close()


def check_same_rows(paths: list[str], values: list[float], sample_id: int) -> None:
    expected = np.asarray(values)
    for path in paths:
        rows = read_rows(path)
        idx = rows["idx"]
        assert np.array_equal(idx, np.arange(len(values))), (
            f"{path}: {len(idx)} rows, idx {idx[:3]}..{idx[-3:]}, "
            f"{np.count_nonzero(idx != np.arange(len(idx))) if len(idx) == len(values) else '?'} misplaced"
        )
        assert np.array_equal(rows["value"], expected), path
        assert (rows["sample_id"] == sample_id).all(), path


def time_checkpoints(timing: Timing, folder: str, values: list[float], repeat: int) -> dict:
    contenders = {
        "op": op_checkpoint,
        "numpy columns": py_checkpoint_columns,
        "numpy values + range()": py_checkpoint_range,
    }
    folder = tempfile.mkdtemp(prefix=f"n{len(values)}_", dir=folder)  # names never reused
    counter = iter(range(10**9))
    last_paths: dict[str, str] = {}
    results = {}
    for name, fn in contenders.items():
        def setup(name=name):
            # A fresh file each repeat; the previous one is removed so disk use stays flat.
            old = last_paths.get(name)
            if old is not None:
                for leftover in (old, old + ".wal"):
                    if os.path.exists(leftover):
                        os.remove(leftover)
            path = os.path.join(folder, f"ckpt_{next(counter)}.duckdb")
            last_paths[name] = path
            return checkpoint_payload(path, values)

        results[name] = timing.best_with_setup(setup, fn, repeat=repeat)
    check_same_rows(list(last_paths.values()), values, 7)
    return results


BACKING_FILE_QUERY = "SELECT path FROM duckdb_databases() WHERE database_name = current_database()"


def py_held_file_check(path: str) -> bool:
    """The held-file check's system calls, from Python: stat of the path, then of each of the
    process's descriptors, and the record locks listed for a descriptor of the same file."""
    file = os.stat(path)
    for entry in os.scandir("/proc/self/fd"):
        try:
            target = os.stat(entry.path)
        except OSError:
            continue
        if (target.st_dev, target.st_ino) == (file.st_dev, file.st_ino):
            with open(f"/proc/self/fdinfo/{entry.name}") as info:
                if any(line.startswith("lock:") and line.split()[2] in ("POSIX", "OFDLCK") for line in info):
                    return True
    return False


def main() -> None:
    args = parse_args(__doc__)
    timing = Timing(args.quick)
    rng = random.Random(20240603)
    print_environment(f", duckdb {duckdb.__version__}, numpy {np.__version__}")
    repeat = timing.repeat

    rows = []
    with tempfile.TemporaryDirectory(prefix="bench_duckdb_") as folder:
        for n, note in ((10**6, ""), (10**3, "info")):
            values = [rng.random() for _ in range(n)]
            results = time_checkpoints(timing, folder, values, repeat)
            t_op = results.pop("op")
            for name, t_py in results.items():
                rows.append((f"checkpoint n={n:,}", name, t_op, t_py, note))
            fastest = min(results, key=results.get)
            rows.append((f"checkpoint n={n:,}", f"fastest ({fastest})", t_op, results[fastest], note))
        t_small_checkpoint = t_op

        with duckdb.connect(os.path.join(folder, "backing.duckdb")) as con:
            assert con.execute(BACKING_FILE_QUERY).fetchone()[0].endswith("backing.duckdb")
            t_backing = timing.best(lambda: con.execute(BACKING_FILE_QUERY).fetchall())
        rows.append(("backing-file query, open connection", "checkpoint n=1,000", t_backing,
                     t_small_checkpoint, "info"))

        # The SQL round trip, each side on its own copy of one small table.
        op_path = os.path.join(folder, "sql_op.duckdb")
        py_path = os.path.join(folder, "sql_py.duckdb")
        small = [rng.random() for _ in range(100)]
        op_checkpoint(checkpoint_payload(op_path, small))
        shutil.copyfile(op_path, py_path)

        base = {"duckdb_path": op_path, "data_table": TABLE, "sql": SQL, "out_table": "summary"}
        payload = dict(base)

        def op_sql():
            payload["data_table"] = TABLE  # the op moves data_table on to out_table
            tavrel.run_op("duckdb_sql_cpp", payload)

        query = SQL.format(in_table=TABLE, out_table="summary")

        def py_sql():
            con = duckdb.connect(py_path)
            try:
                con.execute(query)
            finally:
                con.close()

        t_op = timing.best(op_sql)
        t_py = timing.best(py_sql)
        rows.append(("sql round trip, 100-row table", "connect+execute+close", t_op, t_py, ""))

        assert not py_held_file_check(op_path)
        descriptors = len(os.listdir("/proc/self/fd"))
        t_check = timing.best(lambda: py_held_file_check(op_path))
        rows.append(
            (f"held-file check from Python, {descriptors} fds", "sql op round trip", t_check, t_op, "info")
        )
        extra = [os.open(os.devnull, os.O_RDONLY) for _ in range(1000)]
        try:
            t_many = timing.best(op_sql)
        finally:
            for fd in extra:
                os.close(fd)
        rows.append(("sql op round trip, 1,000 more fds", "sql op round trip", t_many, t_op, "info"))
        for path in (op_path, py_path):
            con = duckdb.connect(path, read_only=True)
            try:
                assert con.sql("SELECT n FROM summary").fetchall() == [(100,)], path
            finally:
                con.close()

    print_header("DuckDB ops vs the duckdb Python package (per call, open and close included)")
    print_table(rows)


if __name__ == "__main__":
    main()
