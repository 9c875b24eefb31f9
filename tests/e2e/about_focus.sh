#!/usr/bin/env bash
# After the About box closes the main window has the keyboard again, with or
# without a window manager (argument 2: "openbox"): the reader's next key works
# without a click first. Escape on the page is that key; it closes the book.
source "$(dirname "$0")/lib.sh"
ABOUT_TITLE="Lantern Page Book Viewer"
start_x
[ "${2:-}" = openbox ] && start_wm
make_click_book
bind_pages "Focus"
start_book "$WORK/book"
w=$(wait_for_window "Focus - First page")
focus "$w"
# The About menu stands right of File in the menu bar: a click opens it, Down and
# Return take its one item.
box=""
deadline=$((SECONDS + 30))
until [ -n "$box" ]; do
  [ $SECONDS -lt $deadline ] || fail "the About box never opened"
  xdotool mousemove --window "$w" 58 8 click 1
  sleep 0.3
  xdotool key Down Return
  has_caption "$ABOUT_TITLE" 3 && box=$(wait_for_window "$ABOUT_TITLE" 5)
done
# Its frame is centred on the screen (client area 298x213), not only its client area.
eval "$(xwininfo -id "$box" | awk '/^  Width/ {print "bw=" $NF} /^  Height/ {print "bh=" $NF}')"
read -r pos size <<<"$(outer_geometry "$box")"
IFS=x read -r ow oh <<<"$size"
[ "$bw" = 298 ] && [ "$bh" = 213 ] || fail "the About box's client area is ${bw}x$bh, wanted 298x213"
[ "$pos" = "$(( (1280 - ow) / 2 )),$(( (1024 - oh) / 2 ))" ] \
  || fail "the About box's frame ($size) stands at $pos, not centred on the 1280x1024 screen"
focus "$box"
xdotool key Return
deadline=$((SECONDS + 10))
while has_caption "$ABOUT_TITLE" 0; do
  [ $SECONDS -lt $deadline ] || fail "Return did not close the About box"
  sleep 0.1
done
# No click, no focus given by the test: the key goes where the X server sends it.
[ "$(xdotool getwindowfocus 2>/dev/null)" = "$w" ] \
  || fail "the main window ($w) did not get the focus back; it is on $(xdotool getwindowfocus 2>/dev/null)"
xdotool key Escape
wait_for_exit 20
assert_temp_clean
echo "PASS: the main window has the keys again after the About box"
