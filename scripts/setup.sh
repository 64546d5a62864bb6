#!/usr/bin/env bash
# Prepares a checkout: system build tools, .venv with the pinned Python tools,
# the quorvane package (whose first build fetches DuckDB's C++ library) and the
# stand-in host engine. Safe to run again; a second run rebuilds only what
# changed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# pip runs quietly, so each step says what it is doing.
step() {
    echo "setup: $*"
}

apt_install() {
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

# Also where sbin is not on PATH, as for users other than root.
has_tool() {
    command -v "$1" >/dev/null || [ -x "/usr/sbin/$1" ] || [ -x "/sbin/$1" ]
}

install_system_packages() {
    local missing=()
    command -v python3.11 >/dev/null || missing+=(python3.11)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v g++ >/dev/null || missing+=(g++)
    command -v nm >/dev/null || missing+=(binutils)
    command -v npm >/dev/null || missing+=(npm)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    # The tests make a btrfs to run the ops on, and mark a file append-only.
    has_tool mkfs.btrfs || missing+=(btrfs-progs)
    has_tool chattr || missing+=(e2fsprogs)
    if [ ${#missing[@]} -gt 0 ]; then
        step "installing from Debian: ${missing[*]}"
        apt_install "${missing[@]}"
    fi
}

# The build needs python3.11's venv module (with ensurepip, which makes the
# venv's pip) and its C headers. Debian packages them apart from the
# interpreter; any other python3.11 must have been built with them.
check_python() {
    local missing=() packages=() python what
    python=$(python3.11 -c 'import sys; print(sys.executable)')
    if ! python3.11 -c 'import ensurepip, venv' 2>/dev/null; then
        missing+=("the venv module with ensurepip")
        packages+=(python3.11-venv)
    fi
    if ! python3.11 -c 'import pathlib, sys, sysconfig
sys.exit(not (pathlib.Path(sysconfig.get_path("include")) / "Python.h").is_file())'; then
        missing+=("the C headers (Python.h)")
        packages+=(python3.11-dev)
    fi
    [ ${#missing[@]} -eq 0 ] && return
    if [ "$python" != /usr/bin/python3.11 ]; then
        for what in "${missing[@]}"; do
            echo "setup: $python lacks $what" >&2
        done
        echo "setup: reinstall that Python with them, or use Debian's python3.11" >&2
        exit 1
    fi
    step "installing from Debian: ${packages[*]}"
    apt_install "${packages[@]}"
}

build_requirements() {
    python3.11 -c 'import tomllib, sys
print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]))' "$1"
}

step "checking system packages (python3.11, cmake, ninja, g++, binutils, npm, GoogleTest," \
    "btrfs-progs, e2fsprogs)"
install_system_packages
step "checking python3.11 for the venv module and C headers"
check_python
if [ ! -x .venv/bin/python ]; then
    step "creating .venv"
    python3.11 -m venv .venv
fi
pip=(.venv/bin/python -m pip --disable-pip-version-check --quiet)
step "installing the pinned build tools into .venv"
# shellcheck disable=SC2046
"${pip[@]}" install $(build_requirements pyproject.toml)
step "building quorvane (C++ extension modules; the first build fetches DuckDB from npm)" \
    "and installing it into .venv with its test tools"
"${pip[@]}" install --no-build-isolation ".[test]"
step "building tavrel (the stand-in host engine) and installing it into .venv"
"${pip[@]}" install --no-build-isolation ./host
