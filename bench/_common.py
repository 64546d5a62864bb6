"""Timing and table helpers shared by the benchmark scripts in this folder."""

from __future__ import annotations

import argparse
import gc
import platform
import sys
import time
import timeit
from typing import Callable


def parse_args(doc: str | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=(doc or "").strip().splitlines()[0] if doc else None
    )
    parser.add_argument(
        "--quick", action="store_true", help="fewer repeats and shorter runs (noisier)"
    )
    return parser.parse_args()


class Timing:
    """Best-of-repeats timer; ``quick`` trades precision for run time."""

    def __init__(self, quick: bool) -> None:
        self.repeat = 3 if quick else 7
        self.min_time = 0.02 if quick else 0.1

    def best(self, fn: Callable[[], object], repeat: int | None = None) -> float:
        """Seconds per call: min over repeats of a loop sized to last ``min_time``."""
        timer = timeit.Timer(fn)
        number = 1
        # Like Timer.autorange, but with a configurable floor.
        while True:
            elapsed = timer.timeit(number)
            if elapsed >= self.min_time:
                break
            number *= 10 if elapsed < self.min_time / 10 else 2
        runs = timer.repeat(repeat=repeat or self.repeat, number=number)
        return min(min(runs), elapsed) / number

    def best_with_setup(
        self,
        setup: Callable[[], object],
        fn: Callable[[object], object],
        repeat: int | None = None,
    ) -> float:
        """Seconds for one call of ``fn(setup())``, min over repeats; setup is not timed."""
        best = float("inf")
        for _ in range(repeat or self.repeat):
            state = setup()
            gc_was_on = gc.isenabled()
            gc.disable()  # as timeit does
            try:
                start = time.perf_counter()
                fn(state)
                elapsed = time.perf_counter() - start
            finally:
                if gc_was_on:
                    gc.enable()
            best = min(best, elapsed)
        return best


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.3f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


def print_header(title: str) -> None:
    print()
    print(title)
    print("=" * len(title))


def print_table(rows: list[tuple[str, str, float, float, str]]) -> None:
    """Rows of (case, baseline name, quorvane time, baseline time, target note)."""
    headers = ("case", "vs", "quorvane", "baseline", "ratio", "target")
    body = [
        (case, name, fmt_time(ours), fmt_time(theirs), f"{ours / theirs:8.4f}x", note)
        for case, name, ours, theirs, note in rows
    ]
    widths = [max(len(h), *(len(r[i]) for r in body)) for i, h in enumerate(headers)]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line)
    print("-" * len(line))
    for r in body:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


def print_environment(extra: str = "") -> None:
    print(f"Python {platform.python_version()} on {platform.machine()} ({sys.platform}){extra}")
    print("ratio = quorvane time / baseline time; < 1 means quorvane is faster")


def check_target(label: str, ratio: float, limit: float, *, at_most: bool = True) -> str:
    met = ratio <= limit if at_most else ratio >= limit
    verdict = "MET" if met else "MISSED"
    relation = "<=" if at_most else ">="
    return f"{label}: ratio {ratio:.4f} (target {relation} {limit:g}) -> {verdict}"
