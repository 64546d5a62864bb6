#!/usr/bin/env bash
# Sets the checkout up, then runs the demonstration.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py
