#!/usr/bin/env bash
# The swap between check and use: the reader's cache stands in a folder that
# another user may write, and that user keeps exchanging it for a link to a cache
# of their own, whose runtime has every file at the right size but whose viewer and
# files say "planted", while the book starts again and again. No start may run
# the planted viewer, nor a viewer that finds the planted files where its own
# should be: each one either runs the book's own runtime or is refused.
source "$(dirname "$0")/lib.sh"
[ -n "$OTHER_UID" ] || { echo "SKIP: needs another user (run as root)"; exit 77; }
make_book
STARTS=300

# The reader's cache, filled where it is safe and then moved into the open folder.
reader_folder "$WORK/safe"
start "$WORK/safe/cache" "$BOOK"
expect_genuine "the first start"
mkdir -m 0777 "$WORK/open"
mv "$WORK/safe/cache" "$WORK/open/cache"
# The other user's cache: the same layout, owned by them.
mkdir -p "$WORK/evil/book-viewer"
plant_runtime "$WORK/evil/book-viewer/$RUNTIME_NAME"
chown -R "$OTHER_UID:$OTHER_UID" "$WORK/evil"
ln -s "$WORK/evil" "$WORK/open/decoy"
chown -h "$OTHER_UID:$OTHER_UID" "$WORK/open/decoy"

as_other "$BIN_DIR/cache-swapper" "$WORK/open" cache decoy "$WORK/stop" > "$WORK/swapper.log" 2>&1 &
swapper=$!
program=0 files=0 genuine=0 refused=0
for _ in $(seq "$STARTS"); do
  start "$WORK/open/cache" "$BOOK"
  case "$OUT" in
    "viewer "*"program=planted "*) program=$((program + 1)) ;;
    "viewer tag=planted "*) files=$((files + 1)) ;;
    "viewer tag=genuine "*) genuine=$((genuine + 1)) ;;
    "book: "*) refused=$((refused + 1)) ;;
    *) touch "$WORK/stop"; wait "$swapper" || true; fail "a start said: $OUT (status $STATUS)" ;;
  esac
done
touch "$WORK/stop"
wait "$swapper" || fail "the swapper did not swap: $(cat "$WORK/swapper.log")"
echo "$STARTS starts: $genuine genuine, $refused refused, $program ran the planted viewer," \
     "$files read the planted files; $(cat "$WORK/swapper.log")"
[ "$program" -eq 0 ] && [ "$files" -eq 0 ] || fail "starts ran or read the other user's runtime"
echo "PASS: cache race"
