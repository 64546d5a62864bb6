#!/usr/bin/env bash
# Runs every test: the formatting check of the C++ sources, the C++ tests of
# the numeric core (plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer), then the Python tests:
# those of the installed package, and those of the distributions (the sdist
# built, a wheel built from it alone and used in a throwaway venv, and
# rebuilds), which take a minute and need PyPI and npm.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/lint.sh --format
bash scripts/setup.sh
for preset in core asan tsan; do
    cmake --workflow --preset "$preset"
done
.venv/bin/python -m pytest "$@"
