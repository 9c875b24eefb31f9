#!/usr/bin/env bash
# A book with the fixed dialog frame, under a window manager: the window gets the
# frame where it stands (it does not jump), and the window manager offers neither
# minimise, maximise nor resize.
source "$(dirname "$0")/lib.sh"
start_x
start_wm
make_click_book
bind_pages "Framed" --dialog-border
start_book "$WORK/book"
# From the window's first appearance until well after the frame was applied.
w=""
deadline=$((SECONDS + 60))
until [ -n "$w" ]; do
  w=$(viewer_windows | head -1)
  [ $SECONDS -lt $deadline ] || fail "no window"
  sleep 0.05
done
first=""
for _ in $(seq 60); do
  eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || fail "the window went away"
  now="$X,$Y ${WIDTH}x$HEIGHT"
  [ -n "$first" ] || first="$now"
  [ "$now" = "$first" ] || fail "the window moved from $first to $now"
  sleep 0.05
done
has_caption "Framed - First page" 30 || fail "the first page never showed"
eval "$(xdotool getwindowgeometry --shell "$w")"
[ "$X,$Y ${WIDTH}x$HEIGHT" = "$first" ] || fail "the window moved from $first to $X,$Y ${WIDTH}x$HEIGHT"
# What the window asks: no minimise or maximise function or button (Motif hints:
# flags, functions, decorations). Openbox draws no such buttons then, but keeps
# minimising in its own menu whatever a window asks.
read -r _ functions decorations _ <<<"$(xprop -id "$w" _MOTIF_WM_HINTS | sed 's/.*= //; s/,//g')"
(( (functions & 0x18) == 0 )) || fail "the window asks for minimise or maximise functions: $functions"
(( (decorations & 0x60) == 0 )) || fail "the window asks for minimise or maximise buttons: $decorations"
actions=$(xprop -id "$w" _NET_WM_ALLOWED_ACTIONS)
for action in MAXIMIZE_HORZ MAXIMIZE_VERT RESIZE; do
  case "$actions" in *"_NET_WM_ACTION_$action"*) fail "the window manager still offers $action: $actions" ;; esac
done
case "$actions" in *_NET_WM_ACTION_CLOSE*) ;; *) fail "no close box: $actions" ;; esac
echo "PASS: the dialog frame is applied in place"
