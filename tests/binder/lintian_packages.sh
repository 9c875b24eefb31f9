#!/usr/bin/env bash
# lintian on every package of the build: no error and no warning. Skipped (77)
# where lintian is not installed.
#   lintian_packages.sh PACKAGE_DIR
set -euo pipefail
DIR="$1"
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed (apt-get install lintian)"; exit 77; }
shopt -s nullglob
debs=("$DIR"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "FAIL: no package in $DIR" >&2; exit 1; }
set +e
report="$(lintian --info --display-info "${debs[@]}" 2>&1)"
set -e
echo "$report"
if grep -qE '^[EW]: ' <<<"$report"; then
  echo "FAIL: lintian found errors or warnings" >&2
  exit 1
fi
echo "PASS: lintian, ${#debs[@]} packages"
