#!/usr/bin/env bash
# Both programs of the build as it is (not only the package's) carry Debian's
# hardening: bound at start with a read-only relocation table, stack protection,
# and the checked variants of the string and formatting functions.
#   hardening.sh BIN_DIR
set -euo pipefail
BIN="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
programs=("$BIN/book-binder")
[ -f "$BIN/book-viewer" ] && programs+=("$BIN/book-viewer")
for program in "${programs[@]}"; do
  name="$(basename "$program")"
  dynamic="$(readelf -dW "$program")"
  grep -qE '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "$name is not linked with -z now"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$name has no read-only relocations (-z relro)"
  symbols="$(readelf -sW --dyn-syms "$program" | awk '{print $8}')"
  grep -q '^__stack_chk_fail@' <<<"$symbols" || fail "$name has no stack protection"
  grep -qE '^__[a-z]+_chk@' <<<"$symbols" || fail "$name calls no checked function (_FORTIFY_SOURCE)"
done
echo "PASS: hardening of ${programs[*]##*/}"
