#!/usr/bin/env bash
# Fetches DuckDB's C++ library and headers (one pinned release) into
# third_party/duckdb/ and reuses them once they are there. The npm packages are
# only unpacked: none of their scripts runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

readonly DEST=third_party/duckdb
readonly LIBRARY_PACKAGE="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
readonly LIBRARY_INTEGRITY="sha512-jBTL/WvfwxLToFa/pVHfT6elMtltJGnc3wSuxZD9OfMltit9YUdVFS37vBFQzXMT1Z8OWjtSjMh+zPKxOwHLHA=="
readonly HEADERS_PACKAGE="duckdb@1.4.4"
readonly HEADERS_INTEGRITY="sha512-hEJJ5hyVF0VLj3dmOLpsWrQR0b3d4Ykqtygm6iUXjHJDDnSqg/USKxcb5qvNrOhFYPgktayU6dXCtgPqcmmpog=="
readonly STAMP="$DEST/.fetched"
readonly STAMP_TEXT="$LIBRARY_PACKAGE $LIBRARY_INTEGRITY $HEADERS_PACKAGE $HEADERS_INTEGRITY"

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$STAMP_TEXT" ]; then
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packs one package into $work and checks the tarball against the pinned
# integrity, both as npm reports it and as computed here. Prints the tarball.
fetch_package() {
    local spec=$1 integrity=$2
    npm pack --ignore-scripts --json --pack-destination "$work" "$spec" > "$work/report.json"
    python3 - "$work/report.json" "$integrity" <<'PY'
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

rm -rf "$DEST"
mkdir -p "$DEST/lib" "$work/headers"
tar -xzf "$library_tarball" -C "$work" package/libduckdb.so
mv "$work/package/libduckdb.so" "$DEST/lib/"
tar -xzf "$headers_tarball" -C "$work/headers" package/src/duckdb/src/include
mv "$work/headers/package/src/duckdb/src/include" "$DEST/include"
echo "$STAMP_TEXT" > "$STAMP"
