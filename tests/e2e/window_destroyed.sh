#!/usr/bin/env bash
# Another X client destroys the viewer's window: the viewer ends and cleans up
# instead of going on without a window. Run once without and once with a window
# manager, which reparents the window into a frame of its own.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
WM_PID=""
trap '[ -z "$WM_PID" ] || kill "$WM_PID" 2>/dev/null || true; cleanup' EXIT
for wm in none openbox; do
  if [ "$wm" = openbox ]; then
    command -v openbox >/dev/null || { echo "no openbox here, skipped with a window manager"; break; }
    openbox --sm-disable >/dev/null 2>&1 &
    WM_PID=$!
  fi
  start_book "$WORK/book"
  w=$(wait_for_window "Click Book - First page")
  xdotool windowclose "$w"
  wait_for_exit 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "($wm) viewer exit status $EXIT_STATUS"
  assert_temp_clean
done
echo "PASS: a destroyed window ends the viewer"
