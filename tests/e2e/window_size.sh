#!/usr/bin/env bash
# The window's size and place on a 1280x1024 screen, with or without a window
# manager (argument 2: "openbox"). The book's width and height are the outer size,
# the frame included; the frame is centred and never leaves the screen; a book
# that does not keep its size fills the screen's free area, window manager or not.
# With SCREENSHOT_DIR set, each case leaves a picture of the screen there.
source "$(dirname "$0")/lib.sh"
start_x
wm="${2:-}"
[ "$wm" = openbox ] && start_wm
make_click_book

# check NAME BIND-OPTIONS... -- EXPECTED: EXPECTED is an exact "X,Y WxH" or
# "inside", the whole frame on the screen.
check() {
  local name="$1" expected="" options=() w now deadline
  shift
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  expected="$2"
  "$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title "Size" "${options[@]}" >/dev/null
  start_book "$WORK/book"
  w=$(wait_for_window "Size - First page")
  deadline=$((SECONDS + 20))
  while :; do
    now=$(outer_geometry "$w")
    if [ "$expected" = inside ]; then
      read -r pos size <<<"$now"
      IFS=, read -r px py <<<"$pos"
      IFS=x read -r pw ph <<<"$size"
      [ "$px" -ge 0 ] && [ "$py" -ge 0 ] && [ $((px + pw)) -le 1280 ] && [ $((py + ph)) -le 1024 ] && break
    else
      [ "$now" = "$expected" ] && break
    fi
    [ $SECONDS -lt $deadline ] || fail "$name${wm:+ under $wm}: the window stands at $now, wanted $expected"
    sleep 0.2
  done
  # Once the start-up's timer is past, it stays so.
  sleep 1
  now=$(outer_geometry "$w")
  [ "$expected" = inside ] || [ "$now" = "$expected" ] || fail "$name${wm:+ under $wm}: the window moved to $now"
  if [ -n "${SCREENSHOT_DIR:-}" ]; then
    scrot -o "$SCREENSHOT_DIR/window_size_${name// /_}_${wm:-no_wm}.png"
  fi
  kill -KILL "$VIEWER_PID"
  wait_for_exit 10
  echo "ok: $name${wm:+ under $wm}: $now"
}

check "kept size" --size 640x480 --keep-size -- "320,272 640x480"
# Less than the menu, the toolbar and the status bar take: the header still wins.
check "smaller than the window's strips" --size 200x100 --keep-size -- "540,462 200x100"
check "larger than the screen" --size 2000x1500 --keep-size -- inside
check "maximised" --size 640x480 -- "0,0 1280x1024"
check "maximised with the dialog frame" --size 640x480 --dialog-border -- "0,0 1280x1024"
echo "PASS: the window's outer size and place"
