"""Speed of quorvane._mirelda's vector_sum and average against Python and numpy.

Every contender gets the same Python list of random floats, so that the
conversion of the list counts for all of them (numpy included). Sizes are
10**3, 10**5 and 10**6. A few inputs that miss the exact-float fast path
(ints, a list subclass, a numpy array) are timed too, for information.

Run:  .venv/bin/python bench/bench_mirelda.py [--quick]
"""

from __future__ import annotations

import math
import random
import statistics

from _common import (
    Timing,
    check_target,
    parse_args,
    print_environment,
    print_header,
    print_table,
)

from quorvane import _mirelda

try:
    import numpy as np
except ImportError:  # numpy rows are then left out
    np = None

SIZES = (10**3, 10**5, 10**6)
# vector_sum first copies the list into a vector of doubles, and that copy with a
# serial sum alone measures about 0.6 of sum(); 0.75 leaves room for the call.
SUM_TARGET = 0.75
SUM_TARGET_SIZES = (10**5, 10**6)


def python_mean_se(values: list[float]) -> tuple[float, float]:
    mean = statistics.fmean(values)
    return mean, statistics.pstdev(values, mean) / math.sqrt(len(values))


def numpy_mean_se(values: list[float]) -> tuple[float, float]:
    # One conversion, as a caller holding a list would write it.
    array = np.asarray(values, dtype=np.float64)
    return float(array.mean()), float(array.std()) / math.sqrt(array.size)


def check_agreement(values: list[float]) -> None:
    """The contenders must compute the same numbers before their speed means anything."""
    ours = _mirelda.average(values)
    mean, se = python_mean_se(values)
    assert math.isclose(ours.mean, mean, rel_tol=1e-9), (ours.mean, mean)
    assert math.isclose(ours.standard_error, se, rel_tol=1e-6), (ours.standard_error, se)
    assert math.isclose(_mirelda.vector_sum(values), math.fsum(values), rel_tol=1e-9)
    if np is not None:
        np_mean, np_se = numpy_mean_se(values)
        assert math.isclose(ours.mean, np_mean, rel_tol=1e-9)
        assert math.isclose(ours.standard_error, np_se, rel_tol=1e-6)


class FloatList(list):
    """A list subclass: same items, but not an exact list."""


def main() -> None:
    args = parse_args(__doc__)
    timing = Timing(args.quick)
    rng = random.Random(20240601)
    print_environment(f", numpy {np.__version__}" if np is not None else ", numpy absent")

    sum_rows = []
    avg_rows = []
    ratios: dict[tuple[str, int], float] = {}
    # The slow statistics baseline is repeated less at the biggest size.
    for n in SIZES:
        values = [rng.random() for _ in range(n)]
        check_agreement(values)

        t_vsum = timing.best(lambda: _mirelda.vector_sum(values))
        t_sum = timing.best(lambda: sum(values))
        t_fsum = timing.best(lambda: math.fsum(values))
        ratios[("sum", n)] = t_vsum / t_sum
        note = f"<= {SUM_TARGET}" if n in SUM_TARGET_SIZES else ""
        sum_rows.append((f"vector_sum n={n:,}", "sum", t_vsum, t_sum, note))
        sum_rows.append((f"vector_sum n={n:,}", "math.fsum", t_vsum, t_fsum, ""))
        if np is not None:
            t_npsum = timing.best(lambda: np.sum(values))
            sum_rows.append((f"vector_sum n={n:,}", "numpy.sum(list)", t_vsum, t_npsum, ""))

        t_avg = timing.best(lambda: _mirelda.average(values, "arithmetic"))
        stats_repeat = 3 if n >= 10**6 else None
        t_stats = timing.best(lambda: python_mean_se(values), repeat=stats_repeat)
        ratios[("average", n)] = t_avg / t_stats
        note = "<= 0.01 (100x)" if n == 10**5 else ""
        avg_rows.append((f"average n={n:,}", "fmean+pstdev", t_avg, t_stats, note))
        if np is not None:
            t_npavg = timing.best(lambda: numpy_mean_se(values))
            avg_rows.append((f"average n={n:,}", "numpy mean+std", t_avg, t_npavg, ""))

    print_header("vector_sum on a list of floats")
    print_table(sum_rows)
    print_header("average (arithmetic) on a list of floats")
    print_table(avg_rows)

    # Inputs that take pybind11's generic list conversion instead of the fast path.
    n = 10**5
    floats = [rng.random() for _ in range(n)]
    cases = {
        "list of ints": [rng.randrange(1_000_000) for _ in range(n)],
        "list subclass of floats": FloatList(floats),
        "exact list of floats (fast path)": floats,
        "tuple of floats (fast path)": tuple(floats),
    }
    if np is not None:
        cases["numpy float64 array"] = np.asarray(floats)
    other_rows = []
    for label, seq in cases.items():
        t_vsum = timing.best(lambda: _mirelda.vector_sum(seq))
        t_sum = timing.best(lambda: sum(seq))
        other_rows.append((f"{label} n={n:,}", "sum", t_vsum, t_sum, "info"))
    print_header("vector_sum on other inputs (information only)")
    print_table(other_rows)

    print_header("targets")
    for n in SUM_TARGET_SIZES:
        print(check_target(f"vector_sum vs sum at {n:,}", ratios[("sum", n)], SUM_TARGET))
    speedup = 1 / ratios[("average", 10**5)]
    print(
        check_target("average vs fmean+pstdev at 10**5", ratios[("average", 10**5)], 0.01)
        + f" ({speedup:,.0f}x faster)"
    )


if __name__ == "__main__":
    main()
