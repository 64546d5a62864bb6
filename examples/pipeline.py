"""Runs a whole pipeline through the tavrel host engine.

Samples arrive in chunks and pass through a FIFO window, are averaged, appended
as a row to a CSV file, checkpointed into a DuckDB file and summarised with
SQL. Files go into the folder given as the first argument (default: out).
"""

import csv
import pathlib
import sys

import duckdb
import tavrel

import quorvane._kelbrant  # noqa: F401  (importing registers the ops)
import quorvane._orvistel  # noqa: F401

CHUNKS = ([1.0, 2.0, 3.0], [4.0, 5.0], [6.0, 7.0, 8.0, 9.0])
SUMMARY_SQL = (
    "CREATE OR REPLACE TABLE {out_table} AS "
    "SELECT sample_id, count(*) AS samples, avg(value) AS mean, min(value) AS low, "
    "max(value) AS high FROM {in_table} GROUP BY sample_id ORDER BY sample_id;"
)


def run(folder: pathlib.Path) -> None:
    csv_path = folder / "averages.csv"
    db_path = folder / "pipeline.duckdb"
    # Only what an earlier run wrote is removed, DuckDB's write-ahead log
    # included; anything else in the folder stays.
    folder.mkdir(parents=True, exist_ok=True)
    for written in (csv_path, db_path, db_path.with_name(db_path.name + ".wal")):
        written.unlink(missing_ok=True)
    print(f"writing into {folder}/")

    for sample_id, chunk in enumerate(CHUNKS):
        payload = {
            "sampleChunk": chunk,
            "windowSize": 5,
            "fifoId": "demo",
            "csvPath": str(csv_path),
            "run_id": "demo-run",
            "step": "window",
            "sample_id": sample_id,
            "duckdb_path": str(db_path),
        }
        tavrel.run_pipeline(["fifo_window_buffer", "average", "csv_sink"], payload)
        print(f"chunk {chunk}: window {payload['window']}, mean {payload['mean']!r}, "
              f"se {payload['se']!r}, status {payload['status']!r}")
        payload["values"] = payload["window"]
        tavrel.run_op("duckdb_checkpoint_cpp", payload)
        print(f"  checkpoint: {len(payload['window'])} samples into table "
              f"{payload['data_table']} of {payload['duckdb_path']}")

    payload.update(sql=SUMMARY_SQL, out_table="window_summary")
    tavrel.run_op("duckdb_sql_cpp", payload)
    print(f"sql: data_table is now {payload['data_table']!r}")

    print(f"\n{csv_path}:")
    with open(csv_path, newline="") as f:
        for row in csv.reader(f):
            print("  " + " | ".join(row))
    with duckdb.connect(str(db_path), read_only=True) as db:
        print(f"\n{db_path}, table {payload['data_table']}:")
        for row in db.sql(f"SELECT * FROM {payload['data_table']}").fetchall():
            print(f"  {row}")
        print(f"{db_path}, table pipeline_state:")
        for run_id, step, _, table, snapshot in db.sql("SELECT * FROM pipeline_state").fetchall():
            print(f"  {run_id} {step} {table} {snapshot[:60]}...")


if __name__ == "__main__":
    run(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out"))
