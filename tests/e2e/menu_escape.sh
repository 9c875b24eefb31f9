#!/usr/bin/env bash
# A menu opened with a click and closed with Escape leaves the keys to the book:
# of the next two Escapes the first leaves the menu bar and the second closes the
# book, with or without a window manager (argument 2: "openbox"), and with no
# click on the page first. Without a window manager nobody gives the window the
# keyboard: the keys go where the pointer is, here on the menu bar.
source "$(dirname "$0")/lib.sh"
start_x
[ "${2:-}" = openbox ] && start_wm
make_click_book
start_book "$WORK/book"
w=$(wait_for_window "Click Book - First page")
# Past the start-up's second load of the first page.
sleep 1
# File stands first in the menu bar; a click opens it, Escape closes it again.
popup=""
deadline=$((SECONDS + 30))
until [ -n "$popup" ]; do
  [ $SECONDS -lt $deadline ] || fail "the File menu never opened"
  xdotool mousemove --window "$w" 18 8 click 1
  sleep 0.5
  popup=$(xdotool search --onlyvisible --pid "$VIEWER_PID" 2>/dev/null | grep -vx "$w" | head -n 1 || true)
done
xdotool key Escape
for attempt in 1 2 3; do
  sleep 0.5
  kill -0 "$VIEWER_PID" 2>/dev/null || break
  [ "$attempt" -lt 3 ] || fail "the book did not close on Escape after its menu was closed with Escape"
  xdotool key Escape
done
wait_for_exit 20
[ "$EXIT_STATUS" -eq 0 ] || fail "viewer exit status $EXIT_STATUS"
assert_temp_clean
echo "PASS: Escape closes the book after a menu was closed with Escape"
