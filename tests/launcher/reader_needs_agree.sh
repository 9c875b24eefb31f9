#!/usr/bin/env bash
# The README's list of what a portable book needs from the reader's machine is the
# one the build's runtime really leaves to the host.
#   reader_needs_agree.sh BIN_DIR SOURCE_DIR
set -euo pipefail
HOST_LIST="$1/book-runtime-host-libraries.txt"
SOURCE="$2"
[ -f "$HOST_LIST" ] || { echo "FAIL: no $HOST_LIST (build book-runtime)" >&2; exit 1; }
want="$(bash "$SOURCE/launcher/reader_needs.sh" "$HOST_LIST")"
have="$(sed -n '/^<!-- reader-needs: begin/,/^<!-- reader-needs: end/p' "$SOURCE/README.md")"
if [ "$want" != "$have" ]; then
  diff <(echo "$have") <(echo "$want") >&2 || true
  echo "FAIL: the README's reader-needs block is not the build's; run launcher/reader_needs.sh $HOST_LIST README.md" >&2
  exit 1
fi
echo "PASS: the README names what the runtime leaves to the host"
