#!/usr/bin/env bash
# Open a bound book, follow links (the caption follows the page), quit with Escape,
# and find nothing of the book left in the temporary folder.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
start_book "$WORK/book"

w=$(wait_for_window "Click Book - First page")
# While the book is open its pages lie unpacked, byte for byte, and the spool copy is gone.
unpack=$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')
[ "$(echo "$unpack" | wc -l)" -eq 1 ] || fail "expected one unpack folder, found: $unpack"
cmp "$unpack/index.html" "$WORK/src/index.html" || fail "index.html differs"
cmp "$unpack/pages/second.html" "$WORK/src/pages/second.html" || fail "second.html differs"
[ -z "$(find "$PRIVATE_TMP" -name 'tf*.zlb')" ] || fail "spool file still there"
# Its bytes go with it: no descriptor of the viewer's keeps the deleted copy (and
# the disk or memory it fills) for as long as the window stands.
held=""
for _ in $(seq 100); do
  held=$(find "/proc/$VIEWER_PID/fd" -lname "$PRIVATE_TMP/tf*" 2>/dev/null | head -n 1)
  [ -n "$held" ] || break
  sleep 0.1
done
[ -z "$held" ] || fail "the deleted spool file is still held open: $held -> $(readlink "$held")"
eval "$(xdotool getwindowgeometry --shell "$w")"
[ "$WIDTH" -le 640 ] && [ "$HEIGHT" -le 480 ] || fail "window is ${WIDTH}x${HEIGHT}, wanted at most 640x480"

click_until "$w" "Click Book - Second page"
# A page without a title shows only its file name.
click_until "$w" "Click Book - untitled.html"

focus "$w"
xdotool key Escape
wait_for_exit 30
[ "$EXIT_STATUS" -eq 0 ] || fail "viewer exit status $EXIT_STATUS"
assert_temp_clean
echo "PASS: open, navigate, quit"
