"""Cost of tavrel op calls against plain Python doing the same work on the payload.

Three ops, each next to a Python function that reads and writes the same
payload keys:
  * "average" on a 10-sample window (mostly call overhead);
  * "fifo_window_buffer" with 100-sample chunks into a full 10**4 window,
    against collections.deque(maxlen=...) and list(deque);
  * "csv_sink" of a 3-float stats row, against csv.writer opening the file in
    append mode, writing one row (and the header when the file is empty) and
    closing it on every call;
  * what taking turns with other writers adds to a csv_sink call: its system
    calls (flock and fstat of the descriptor, stat of the path to see that it
    still names the locked file, a read of the file's last byte) made from
    Python, an upper bound of their cost, next to the whole call; and what a
    file whose last byte is not a line break adds (a zero-length write, which
    lets a write in flight finish, then fstat and the read again).
Files go into a temporary folder that is removed at the end.

Run:  .venv/bin/python bench/bench_ops.py [--quick]
"""

from __future__ import annotations

import collections
import csv
import fcntl
import math
import os
import random
import tempfile

from _common import Timing, check_target, parse_args, print_environment, print_header, print_table

import tavrel

import quorvane._orvistel  # noqa: F401  (importing registers the ops)
from quorvane import _mirelda

WINDOW = 10
CHUNK = 100
FIFO_WINDOW = 10**4
CSV_TARGET = 0.75


def py_average(payload: dict) -> dict:
    values = payload["window"]
    n = len(values)
    mean = sum(values) / n
    squares = 0.0
    for x in values:
        deviation = x - mean
        squares += deviation * deviation
    se = math.sqrt(squares / n / n)
    payload["stats"] = {"mean": mean, "se": se, "standardError": se}
    payload["mean"] = mean
    payload["se"] = se
    payload["standardError"] = se
    return payload


_py_fifos: dict[str, collections.deque] = {}


def py_fifo_window_buffer(payload: dict) -> dict:
    fifo_id = payload.get("fifoId", "default")
    buffer = _py_fifos.get(fifo_id)
    if buffer is None:
        buffer = _py_fifos[fifo_id] = collections.deque(maxlen=payload["windowSize"])
    buffer.extend(payload["sampleChunk"])
    payload["window"] = list(buffer)
    return payload


def py_csv_sink(payload: dict) -> dict:
    path = payload["csvPath"]
    row = payload["stats"]
    # newline="" and "\n" so that the bytes match the op's output.
    with open(path, "a", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        if f.tell() == 0:
            writer.writerow(row.keys())
        writer.writerow(row.values())
    payload["status"] = "handled via csv://" + path
    return payload


def check_average(window: list[float]) -> None:
    ours = tavrel.run_op("average", {"window": window})
    theirs = py_average({"window": window})
    assert ours == theirs, (ours, theirs)


def check_fifo(rng: random.Random) -> None:
    _mirelda.reset_all_fifos()
    _py_fifos.clear()
    for _ in range(5):
        chunk = [rng.random() for _ in range(7)]
        ours = tavrel.run_op("fifo_window_buffer", {"sampleChunk": chunk, "windowSize": 10, "fifoId": "check"})
        theirs = py_fifo_window_buffer({"sampleChunk": chunk, "windowSize": 10, "fifoId": "check"})
        assert ours == theirs, (ours, theirs)
    _mirelda.reset_all_fifos()
    _py_fifos.clear()


def check_csv(folder: str, stats: dict) -> None:
    ours_path = os.path.join(folder, "check_op.csv")
    theirs_path = os.path.join(folder, "check_py.csv")
    for _ in range(3):
        ours = tavrel.run_op("csv_sink", {"csvPath": ours_path, "stats": stats})
        theirs = py_csv_sink({"csvPath": theirs_path, "stats": stats})
    with open(ours_path, "rb") as a, open(theirs_path, "rb") as b:
        assert a.read() == b.read()
    assert ours["status"] == theirs["status"].replace(theirs_path, ours_path)


def main() -> None:
    args = parse_args(__doc__)
    timing = Timing(args.quick)
    rng = random.Random(20240602)
    print_environment()
    rows = []

    # average: one small window, the op through the host vs the Python function.
    window = [rng.random() for _ in range(WINDOW)]
    check_average(window)
    op_payload = {"window": window}
    py_payload = {"window": window}
    t_op = timing.best(lambda: tavrel.run_op("average", op_payload))
    t_py = timing.best(lambda: py_average(py_payload))
    t_direct = timing.best(lambda: _mirelda.average(window))
    rows.append((f"average op, {WINDOW} samples", "Python function", t_op, t_py, ""))
    rows.append((f"_mirelda.average, {WINDOW} samples", "Python function", t_direct, t_py, "info"))

    # fifo_window_buffer in steady state: the window is full before timing starts.
    check_fifo(rng)
    chunk = [rng.random() for _ in range(CHUNK)]
    op_payload = {"sampleChunk": chunk, "windowSize": FIFO_WINDOW, "fifoId": "bench"}
    py_payload = {"sampleChunk": chunk, "windowSize": FIFO_WINDOW, "fifoId": "bench"}
    for _ in range(FIFO_WINDOW // CHUNK + 1):
        tavrel.run_op("fifo_window_buffer", op_payload)
        py_fifo_window_buffer(py_payload)
    assert len(op_payload["window"]) == len(py_payload["window"]) == FIFO_WINDOW
    assert op_payload["window"] == py_payload["window"]
    t_op = timing.best(lambda: tavrel.run_op("fifo_window_buffer", op_payload))
    t_py = timing.best(lambda: py_fifo_window_buffer(py_payload))
    t_direct = timing.best(lambda: _mirelda.fifo_window_buffer(chunk, FIFO_WINDOW, "bench"))
    label = f"fifo op, chunk {CHUNK} -> window {FIFO_WINDOW:,}"
    rows.append((label, "deque(maxlen)", t_op, t_py, ""))
    rows.append((f"_mirelda.fifo_window_buffer, same", "deque(maxlen)", t_direct, t_py, "info"))
    _mirelda.reset_all_fifos()

    # csv_sink: each call opens, appends one line and closes, on both sides.
    stats = {"mean": rng.random(), "se": rng.random(), "standardError": rng.random()}
    with tempfile.TemporaryDirectory(prefix="bench_ops_") as folder:
        check_csv(folder, stats)
        op_payload = {"csvPath": os.path.join(folder, "op.csv"), "stats": stats}
        py_payload = {"csvPath": os.path.join(folder, "py.csv"), "stats": stats}
        # Files growing by a line per call keep appends cheap, so a shared file is fine.
        t_csv_op = timing.best(lambda: tavrel.run_op("csv_sink", op_payload))
        t_csv_py = timing.best(lambda: py_csv_sink(py_payload))
        rows.append(("csv_sink op, 3-float row", "csv.writer", t_csv_op, t_csv_py, ""))

        path = op_payload["csvPath"]
        with open(path, "a+b") as held:
            fd = held.fileno()

            def py_lock_calls():
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                size = os.fstat(fd).st_size
                os.stat(path)
                os.pread(fd, 1, size - 1)
                fcntl.flock(fd, fcntl.LOCK_UN)

            def py_settle_calls():
                os.write(fd, b"")
                size = os.fstat(fd).st_size
                os.pread(fd, 1, size - 1)

            t_lock = timing.best(py_lock_calls)
            t_settle = timing.best(py_settle_calls)
        rows.append(("flock+fstat+stat+pread from Python", "csv_sink op", t_lock, t_csv_op, "info"))
        rows.append(("unterminated end: write 0+fstat+pread", "csv_sink op", t_settle, t_csv_op, "info"))

    print_header("tavrel ops vs plain Python (per call)")
    print_table(rows)
    print(check_target("csv_sink vs csv.writer", t_csv_op / t_csv_py, CSV_TARGET))


if __name__ == "__main__":
    main()
