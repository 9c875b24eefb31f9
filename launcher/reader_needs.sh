#!/usr/bin/env bash
# reader_needs.sh HOST_LIST [README]: what a portable book needs from the reader's
# machine, as the README's block between its "reader-needs" markers shows it, made
# from the build's list of the libraries the runtime leaves to the host
# (bin/book-runtime-host-libraries.txt: soname, Debian package, Fedora package).
# With README, that file's block is replaced by it.
set -euo pipefail
HOST_LIST="$1"

packages() { awk -F'\t' -v col="$1" '!/^#/ && NF >= 3 && $col != "-" { print $col }' "$HOST_LIST" | sort -u | tr '\n' ' ' | sed 's/ $//'; }
block() {
  echo '<!-- reader-needs: begin (made by launcher/reader_needs.sh from the build; do not edit) -->'
  echo "- Debian and Ubuntu: \`$(packages 2)\`"
  echo "- Fedora: \`$(packages 3)\`"
  echo "- the libraries themselves ($(grep -vc '^#' "$HOST_LIST")): $(awk -F'\t' '!/^#/ { print $1 }' "$HOST_LIST" | sort | tr '\n' ' ' | sed 's/ $//')"
  echo '<!-- reader-needs: end -->'
}

if [ $# -lt 2 ]; then block; exit 0; fi
README="$2"
grep -q '^<!-- reader-needs: begin' "$README" || { echo "$README has no reader-needs block" >&2; exit 1; }
new="$(block)"
awk -v block="$new" '
  /^<!-- reader-needs: begin/ { print block; skip = 1; next }
  /^<!-- reader-needs: end/ { skip = 0; next }
  !skip' "$README" > "$README.new"
mv "$README.new" "$README"
