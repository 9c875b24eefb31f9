#!/usr/bin/env bash
# A damaged book's start-up error stands above the main window and holds the focus,
# with or without a window manager (argument 2: "openbox"), while the browser engine
# comes up behind it. The book's title is empty: so is the main window's caption.
source "$(dirname "$0")/lib.sh"
start_x
[ "${2:-}" = openbox ] && start_wm
make_click_book
bind_pages ""
damage_archive "$WORK/book"
start_book "$WORK/book"

box=$(wait_for_window "$APP_TITLE")
main=""
deadline=$((SECONDS + 30))
until [ -n "$main" ]; do
  for w in $(viewer_windows); do
    [ "$w" = "$box" ] && continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    # The book asks for 640x480 outside; a frame takes its part of that.
    [ "$WIDTH" -gt 600 ] && [ "$WIDTH" -le 640 ] && [ "$HEIGHT" -gt 400 ] && [ "$HEIGHT" -le 480 ] && main=$w
  done
  [ $SECONDS -lt $deadline ] || fail "no main window beside the message box"
  sleep 0.1
done
# The engine remakes the main window's native window once it is up, and a window
# newly on the screen lands on top: the box is put back above it at once (within a
# moment), and stays there.
deadline=$((SECONDS + 5))
until [ "$(topmost_of "$box" "$main")" = "$box" ]; do
  [ $SECONDS -lt $deadline ] || fail "the main window stands above the message box"
  sleep 0.05
done
for _ in $(seq 30); do
  [ "$(topmost_of "$box" "$main")" = "$box" ] || fail "the main window came back above the message box"
  sleep 0.1
done
[ "$(xdotool getwindowfocus)" = "$box" ] || fail "the message box does not hold the focus"
name=$(xdotool getwindowname "$main")
[ -z "$name" ] || fail "the main window's caption is \"$name\", wanted an empty one"
xprop -id "$main" WM_NAME | grep -Eqx 'WM_NAME\(STRING\) = ("")?' || fail "WM_NAME: $(xprop -id "$main" WM_NAME)"
text=$(message_box_text "$box")
grep -qF "The archive file appears to be corrupted." <<<"$text" || fail "message box said: $text"
xdotool key Return
echo "PASS: the start-up error stands on top${2:+ under $2}"
