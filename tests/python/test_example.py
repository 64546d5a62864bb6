"""The example pipeline, run as the main job runs it."""

from __future__ import annotations

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pipeline.py"


def run_example(folder: pathlib.Path) -> str:
    completed = subprocess.run(
        [sys.executable, str(EXAMPLE), str(folder)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def test_runs_again_and_keeps_what_it_did_not_write(tmp_path):
    folder = tmp_path / "out"
    (folder / "sub").mkdir(parents=True)
    (folder / "notes.txt").write_text("mine")
    (folder / "sub" / "inner.txt").write_text("mine too")

    first = run_example(folder)
    second = run_example(folder)

    assert first == second
    assert (folder / "notes.txt").read_text() == "mine"
    assert (folder / "sub" / "inner.txt").read_text() == "mine too"
    assert sorted(path.name for path in folder.iterdir()) == [
        "averages.csv", "notes.txt", "pipeline.duckdb", "sub",
    ]


def test_makes_a_missing_folder(tmp_path):
    folder = tmp_path / "new" / "out"
    assert "averages.csv" in run_example(folder)
    assert (folder / "averages.csv").is_file()
