#!/usr/bin/env bash
# Prepares a checkout: system build tools, DuckDB's C++ library, .venv with the
# pinned Python tools, the quorvane package and the stand-in host engine. Safe
# to run again; a second run rebuilds only what changed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

install_system_packages() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v g++ >/dev/null || missing+=(g++)
    command -v nm >/dev/null || missing+=(binutils)
    command -v npm >/dev/null || missing+=(npm)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

build_requirements() {
    python3.11 -c 'import tomllib, sys
print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]))' "$1"
}

install_system_packages

[ -x .venv/bin/python ] || python3.11 -m venv .venv
pip=(.venv/bin/python -m pip --disable-pip-version-check --quiet)
# shellcheck disable=SC2046
"${pip[@]}" install $(build_requirements pyproject.toml)
"${pip[@]}" install --no-build-isolation ".[test]"
"${pip[@]}" install --no-build-isolation ./host
