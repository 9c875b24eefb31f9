#!/usr/bin/env bash
# A file-size limit below the runtime's largest file, with the default handling of
# the signal that limit sends: the launcher says which file it could not write,
# ends with status 1 and leaves no temporary folder; without the limit the next
# start unpacks and runs. The viewer gets the signal's handling the launcher was
# started with, ignored or not.
source "$(dirname "$0")/lib.sh"
make_book
reader_folder "$WORK/c"
CACHE="$WORK/c/cache"
start "$CACHE" "$BOOK" prlimit --fsize=1000000 env --default-signal=XFSZ
expect_refused "under the limit" "$CACHE/book-viewer/.$RUNTIME_NAME.unpack-"
[[ "$OUT" == *"/lib/libfill.so.1: File too large" ]] || fail "the message names no file: $OUT"
[ -z "$(ls -A "$CACHE/book-viewer")" ] || fail "left in the cache: $(ls -A "$CACHE/book-viewer")"
echo "ok under the limit"

# Each row: how the launcher is started, and what the viewer must see.
rows=(
  "--default-signal=XFSZ default"
  "--ignore-signal=XFSZ  ignored"
)
viewer_handling() {
  start "$CACHE" "$BOOK" env "$1"
  expect_genuine "started with env $1"
  [[ "$OUT" == *" xfsz=$2" ]] || fail "the viewer's handling of SIGXFSZ: $OUT"
}
for line in "${rows[@]}"; do
  read -r how handling <<<"$line"
  row "the viewer started with $how" viewer_handling "$how" "$handling"
done
finish "file-size limit"
