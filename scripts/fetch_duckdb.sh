#!/usr/bin/env bash
# Fetches DuckDB's C++ library, headers and licence (one pinned release) into a
# folder, third_party/duckdb/ unless one is given, and reuses them once they are
# there. Configuring the build runs it; it can also be run by hand. The npm
# packages are only unpacked: none of their scripts runs.
#
#   bash scripts/fetch_duckdb.sh [DEST]
set -euo pipefail

DEST=${1:-"$(dirname "${BASH_SOURCE[0]}")/../third_party/duckdb"}
readonly DEST
readonly LIBRARY_PACKAGE="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
readonly LIBRARY_INTEGRITY="sha512-jBTL/WvfwxLToFa/pVHfT6elMtltJGnc3wSuxZD9OfMltit9YUdVFS37vBFQzXMT1Z8OWjtSjMh+zPKxOwHLHA=="
readonly HEADERS_PACKAGE="duckdb@1.4.4"
readonly HEADERS_INTEGRITY="sha512-hEJJ5hyVF0VLj3dmOLpsWrQR0b3d4Ykqtygm6iUXjHJDDnSqg/USKxcb5qvNrOhFYPgktayU6dXCtgPqcmmpog=="
readonly STAMP="$DEST/.fetched"
# What was fetched and what was kept of it; a folder with another stamp is
# fetched anew.
readonly STAMP_TEXT="$LIBRARY_PACKAGE $LIBRARY_INTEGRITY $HEADERS_PACKAGE $HEADERS_INTEGRITY: lib/libduckdb.so include LICENSE"
# The interpreter that checks the integrity; the build passes its own.
readonly PYTHON=${PYTHON:-python3}

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$STAMP_TEXT" ]; then
    exit 0
fi

if ! command -v npm >/dev/null; then
    echo "npm is missing: it fetches DuckDB's pinned release. Install npm (on Debian:" \
        "apt-get install npm), or set QUORVANE_DUCKDB_ROOT to a folder that holds" \
        "DuckDB (include/, lib/libduckdb.so and LICENSE)." >&2
    exit 1
fi
# npm's notice of a newer npm is no concern of this build.
export npm_config_update_notifier=false

echo "fetching $LIBRARY_PACKAGE and $HEADERS_PACKAGE into $DEST"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packs one package into $work and checks the tarball against the pinned
# integrity, both as npm reports it and as computed here. Prints the tarball.
fetch_package() {
    local spec=$1 integrity=$2
    npm pack --ignore-scripts --json --pack-destination "$work" "$spec" > "$work/report.json"
    "$PYTHON" - "$work/report.json" "$integrity" <<'PY'
import base64, hashlib, json, pathlib, sys
report, expected = pathlib.Path(sys.argv[1]), sys.argv[2]
entry = json.loads(report.read_text())[0]
tarball = report.parent / entry["filename"]
digest = "sha512-" + base64.b64encode(hashlib.sha512(tarball.read_bytes()).digest()).decode()
if entry["integrity"] != expected or digest != expected:
    sys.exit(f"integrity mismatch for {entry['id']}: npm {entry['integrity']}, file {digest}")
print(tarball)
PY
}

library_tarball=$(fetch_package "$LIBRARY_PACKAGE" "$LIBRARY_INTEGRITY")
headers_tarball=$(fetch_package "$HEADERS_PACKAGE" "$HEADERS_INTEGRITY")

# Only what this script puts there is replaced: DEST may be a folder of the caller's.
rm -rf "$STAMP" "$DEST/lib/libduckdb.so" "$DEST/include" "$DEST/LICENSE"
mkdir -p "$DEST/lib" "$work/headers"
# The library's own package carries DuckDB's MIT licence, which every copy of
# the library, the wheel's included, must carry too.
tar -xzf "$library_tarball" -C "$work" package/libduckdb.so package/LICENSE
mv "$work/package/libduckdb.so" "$DEST/lib/"
mv "$work/package/LICENSE" "$DEST/"
tar -xzf "$headers_tarball" -C "$work/headers" package/src/duckdb/src/include
mv "$work/headers/package/src/duckdb/src/include" "$DEST/include"
echo "$STAMP_TEXT" > "$STAMP"
