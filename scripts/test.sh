#!/usr/bin/env bash
# Runs every test: the formatting check of the C++ sources, the C++ tests of
# the numeric core (plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer), then the Python tests
# against the installed package.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/lint.sh --format
bash scripts/setup.sh
for preset in core asan tsan; do
    cmake --workflow --preset "$preset"
done
.venv/bin/python -m pytest "$@"
