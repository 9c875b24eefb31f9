#!/usr/bin/env bash
# A small book that unpacks to more than the temporary folder has room for: the
# viewer says what it needs and what is free in its error box (the window then
# stays without a page, as after any failed start) and writes none of its entries, and book-binder extract refuses it the same way, with nothing made.
# The temporary folder is a small tmpfs in a mount namespace of the test's own.
if [ -z "${NO_ROOM_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: a mount namespace of its own needs root"; exit 77; }
  exec unshare --mount --propagation private env NO_ROOM_INSIDE=1 bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
mount -t tmpfs -o size=4m,mode=0755 tmpfs "$TMPDIR"
chown "$READER_UID:$READER_GID" "$TMPDIR"
trap 'umount "$TMPDIR" 2>/dev/null || true; cleanup' EXIT
start_x
mkdir -p "$WORK/src"
printf '<html><head><title>Big</title></head><body>big</body></html>' > "$WORK/src/index.html"
head -c $((16 << 20)) /dev/zero > "$WORK/src/zeros.bin"
bind_pages "Big"

start_book "$WORK/book"
box=$(wait_for_window "$APP_TITLE")
text=$(message_box_text "$box")
grep -qE "Not enough free space in $PRIVATE_TMP/td[0-9]+/: the book needs 16\.0 MiB \([0-9]+ bytes\) unpacked, [0-9.]+ MiB \([0-9]+ bytes\) are free" <<<"$text" \
  || fail "message box said: $text"
[ -z "$(find "$PRIVATE_TMP" -name 'zeros.bin' -o -name 'index.html')" ] || fail "entries were written: $(find "$PRIVATE_TMP")"
focus "$box"; xdotool key Return
# The window stays open without a page; Escape closes it.
w=$(wait_for_window "Big")
focus "$w"
xdotool key Escape
wait_for_exit 30
[ -z "$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')" ] || fail "an unpack folder was left"

set +e
out=$("$BINDER" extract "$WORK/book" "$TMPDIR/out" 2>&1)
code=$?
set -e
[ "$code" -eq 1 ] || fail "book-binder extract exited with $code: $out"
grep -qF "Not enough free space in $TMPDIR/out: the book needs 16.0 MiB" <<<"$out" || fail "book-binder extract said: $out"
[ ! -e "$TMPDIR/out" ] || fail "extract made $(find "$TMPDIR/out")"
echo "PASS: a book without room to unpack is refused before anything is written"
