#!/usr/bin/env bash
# Makes the Debian packages of the build into OUT_DIR (emptied first), for the
# tests that look at them.
#   make_packages.sh BUILD_DIR OUT_DIR
set -euo pipefail
BUILD="$1"
OUT="$2"
rm -rf "$OUT"
mkdir -p "$OUT"
cpack --config "$BUILD/CPackConfig.cmake" -B "$OUT" >"$OUT/cpack.log" 2>&1 || { cat "$OUT/cpack.log"; exit 1; }
rm -rf "$OUT/_CPack_Packages"
ls "$OUT"/*.deb
