#!/usr/bin/env bash
# Sets the checkout up, then runs the example pipeline, which writes its CSV
# and DuckDB files into out/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
.venv/bin/python examples/pipeline.py out
