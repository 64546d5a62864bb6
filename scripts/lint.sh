#!/usr/bin/env bash
# Checks the C++ sources against .clang-format and .clang-tidy.
#
#   bash scripts/lint.sh            # formatting, then clang-tidy (sets the checkout up first)
#   bash scripts/lint.sh --format   # formatting only: a second or so, run by scripts/test.sh
#
# clang-tidy reads the compile commands of the lint preset, which builds the
# modules against .venv's pybind11. The tools are Debian's, at version 14: the
# tree is formatted with clang-format 14, and other versions format differently.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

case ${1:-} in
    --format) tidy=false ;;
    "") tidy=true ;;
    *) echo "usage: bash scripts/lint.sh [--format]" >&2; exit 2 ;;
esac

missing=()
command -v clang-format-14 >/dev/null || missing+=(clang-format-14)
$tidy && { command -v clang-tidy-14 >/dev/null || missing+=(clang-tidy-14); }
if [ ${#missing[@]} -gt 0 ]; then
    echo "lint: installing from Debian: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
if [ ${#sources[@]} -eq 0 ]; then
    echo "lint: git lists no C++ files; run this in a git checkout" >&2
    exit 1
fi
echo "lint: checking the formatting of ${#sources[@]} C++ files"
clang-format-14 --dry-run --Werror "${sources[@]}" || {
    echo "lint: reformat with: clang-format-14 -i \$(git ls-files '*.cpp' '*.hpp')" >&2
    exit 1
}
$tidy || exit 0

bash scripts/setup.sh
cmake --preset lint >/dev/null
mapfile -t units < <(python3.11 -c 'import json, sys
print("\n".join(entry["file"] for entry in json.load(open(sys.argv[1]))))' \
    build/lint/compile_commands.json)
echo "lint: running clang-tidy on the ${#units[@]} translation units of the lint preset"
# Any finding fails the check. GCC's -Werror=odr is unknown to clang.
printf '%s\0' "${units[@]}" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy-14 -p build/lint --quiet --warnings-as-errors='*' \
        --extra-arg=-Wno-unknown-warning-option >build/lint/clang-tidy.log 2>&1 || {
    # Leaves out the counts of warnings in system headers that clang-tidy suppressed.
    grep -v ' warnings\? generated\.$' build/lint/clang-tidy.log >&2
    exit 1
}
echo "lint: clang-tidy found nothing"
