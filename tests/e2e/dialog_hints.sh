#!/usr/bin/env bash
# Every window with the fixed dialog frame asks the window manager for close, move
# and resize alone (Motif functions 0x26) and for no minimise or maximise button:
# the main window of a book with --dialog-border, the About box and the three
# message boxes (no book attached, no spool file, the standard error report).
# Argument 2 names a window manager to run ("openbox", "jwm"); under jwm, which
# honours the hints, it must then offer neither minimising nor maximising.
# With SCREENSHOT_DIR set, each window leaves a picture of the screen there.
source "$(dirname "$0")/lib.sh"
start_x
wm="${2:-}"
[ -n "$wm" ] && start_wm "$wm"
ABOUT_TITLE="Lantern Page Book Viewer"

# asks_for_dialog_frame WINDOW NAME
asks_for_dialog_frame() {
  local hints flags functions decorations actions=""
  hints=$(xprop -id "$1" _MOTIF_WM_HINTS | sed -n 's/.*= //p' | tr -d ' ')
  IFS=, read -r flags functions decorations _ <<<"$hints"
  [ -n "$functions" ] || fail "$2 asks for no Motif hints"
  (( (flags & 1) && functions == 0x26 )) || fail "$2 asks for the functions $functions (flags $flags), not close, move and resize (0x26)"
  (( (flags & 2) == 0 || (decorations & 0x60) == 0 )) || fail "$2 asks for minimise or maximise buttons: $decorations"
  if [ "$wm" = jwm ]; then
    # The window manager has had its look at the window.
    local deadline=$((SECONDS + 10))
    until [ -n "$actions" ]; do
      actions=$(xprop -id "$1" _NET_WM_ALLOWED_ACTIONS 2>/dev/null | grep '=' || true)
      [ $SECONDS -lt $deadline ] || fail "$wm never said what $2 offers"
      sleep 0.1
    done
    case "$actions" in *_NET_WM_ACTION_MINIMIZE*|*_NET_WM_ACTION_MAXIMIZE*) fail "$wm offers $actions for $2" ;; esac
    case "$actions" in *_NET_WM_ACTION_CLOSE*) ;; *) fail "$wm offers no close for $2: $actions" ;; esac
  fi
  if [ -n "${SCREENSHOT_DIR:-}" ]; then
    sleep 0.5
    scrot -o "$SCREENSHOT_DIR/dialog_hints_${2// /_}_${wm:-no_wm}.png"
  fi
  echo "ok: $2${wm:+ under $wm}"
}

# check_box CAPTION TEXT NAME: the message box, its hints, then Return closes it.
check_box() {
  local box
  box=$(wait_for_window "$1")
  asks_for_dialog_frame "$box" "$3"
  dismiss_message_box "$1" "$2"
}

# No book attached.
start_book "$VIEWER"
check_box "Error" "There is no HTML project baled with this EXE file!" "the no-book box"
wait_for_exit 30

# A private temporary folder open to others: no spool file, then the error report.
make_click_book
mkdir "$PRIVATE_TMP"
chmod 0777 "$PRIVATE_TMP"
start_book "$WORK/book"
check_box "Error" "Could not create temporary ZLB file!" "the no-spool-file box"
check_box "$APP_TITLE" "Archive file not found." "the error report"
wait_for_window "Click Book" >/dev/null
kill -KILL "$VIEWER_PID"
wait_for_exit 10
rm -rf "$PRIVATE_TMP"

# The main window with the dialog frame, and its About box.
bind_pages "Framed" --dialog-border
start_book "$WORK/book"
w=$(wait_for_window "Framed - First page")
deadline=$((SECONDS + 20))
until xprop -id "$w" _MOTIF_WM_HINTS | grep -q '0x26'; do
  [ $SECONDS -lt $deadline ] || fail "the frame was never applied: $(xprop -id "$w" _MOTIF_WM_HINTS)"
  sleep 0.1
done
asks_for_dialog_frame "$w" "the main window"
box=""
deadline=$((SECONDS + 30))
until [ -n "$box" ]; do
  [ $SECONDS -lt $deadline ] || fail "the About box never opened"
  focus "$w"
  xdotool mousemove --window "$w" 58 8 click 1
  sleep 0.3
  xdotool key Down Return
  has_caption "$ABOUT_TITLE" 3 && box=$(wait_for_window "$ABOUT_TITLE" 5)
done
asks_for_dialog_frame "$box" "the About box"
echo "PASS: the dialog frames ask for close, move and resize only"
