#!/usr/bin/env bash
# A book asking for an INT_MAX x INT_MAX window gets one no larger than the screen
# (1280x1024 here), and the X server stays small.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
"$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title "Huge" --size 2147483647x2147483647 --keep-size >/dev/null
start_book "$WORK/book"
w=$(wait_for_window "Huge - First page")
eval "$(xdotool getwindowgeometry --shell "$w")"
[ "$WIDTH" -le 1280 ] && [ "$HEIGHT" -le 1024 ] || fail "the window is ${WIDTH}x$HEIGHT"
rss=$(awk '/VmRSS/ {print $2}' "/proc/$XVFB_PID/status")
[ "$rss" -lt 512000 ] || fail "the X server holds ${rss} kB"
echo "PASS: a huge window is held to the screen (${WIDTH}x$HEIGHT, X server ${rss} kB)"
