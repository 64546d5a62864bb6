"""A checkpointing process killed at any moment leaves whole checkpoints or none in the file."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import textwrap
import time

from duckdb_files import query

# Bounds each child to a few seconds even if it is never killed.
LOOPS = 150

CHILD = textwrap.dedent(
    f"""
    import sys
    import tavrel
    import quorvane._kelbrant

    path, first = sys.argv[1], int(sys.argv[2])
    for sample_id in range(first, first + {LOOPS}):
        count = 1500 + (sample_id % 5) * 250
        tavrel.run_op("duckdb_checkpoint_cpp", {{
            "run_id": "steady", "duckdb_path": path, "sample_id": sample_id, "count": count,
            "values": [sample_id + i / count for i in range(count)],
        }})
        print(sample_id, flush=True)
    """
)

# (committed checkpoints to wait for, then a pause as a fraction of the time the last one
# took), so that the kills land in every phase of a checkpoint: opening, appending,
# committing, closing. The fractions only place the kills; nothing is timed.
KILL_POINTS = [(2, 0.0), (2, 0.1), (3, 0.2), (2, 0.3), (4, 0.4), (2, 0.5), (3, 0.6), (2, 0.7),
               (5, 0.8), (2, 0.9), (3, 0.95)]


def run_and_kill(path, first, wanted, fraction, stderr_path):
    """Start a child at sample id ``first``; kill it during the checkpoint after ``wanted``."""
    printed = []
    seen_at = []
    with open(stderr_path, "w") as stderr, subprocess.Popen(
        [sys.executable, "-P", "-c", CHILD, str(path), str(first)],
        stdout=subprocess.PIPE,
        stderr=stderr,
        text=True,
    ) as child:
        while len(printed) < wanted:
            line = child.stdout.readline()
            if not line:
                break
            seen_at.append(time.monotonic())
            printed.append(int(line))
        if len(seen_at) >= 2:
            time.sleep(fraction * (seen_at[-1] - seen_at[-2]))
        child.kill()
        child.wait()
    assert len(printed) == wanted, stderr_path.read_text()
    assert child.returncode == -signal.SIGKILL
    return printed


def test_killed_checkpoints_are_whole_or_absent(tmp_path):
    path = tmp_path / "killed.duckdb"
    committed = []
    for round_number, (wanted, fraction) in enumerate(KILL_POINTS):
        committed += run_and_kill(path, round_number * 1000, wanted, fraction,
                                  tmp_path / f"stderr-{round_number}.txt")

    # Opened only now that every writer is dead.
    states = query(path, "SELECT run_id, step, data_table, payload_json FROM pipeline_state")
    samples = {}
    for run_id, step, data_table, payload_json in states:
        assert (run_id, step, data_table) == ("steady", "C", "data_steady_C")
        payload = json.loads(payload_json)
        assert payload["sample_id"] not in samples, "a checkpoint was stored twice"
        samples[payload["sample_id"]] = payload["count"]

    assert set(committed) <= set(samples), "a reported checkpoint is missing"
    stored = query(
        path,
        "SELECT sample_id, list(idx ORDER BY idx), list(value ORDER BY idx) "
        "FROM data_steady_C GROUP BY sample_id",
    )
    by_sample = {sample_id: (idx, values) for sample_id, idx, values in stored}
    assert set(by_sample) == set(samples), "rows without a state row, or a state row without rows"
    for sample_id, count in samples.items():
        idx, values = by_sample[sample_id]
        assert idx == list(range(count)), sample_id
        assert values == [sample_id + i / count for i in range(count)], sample_id
