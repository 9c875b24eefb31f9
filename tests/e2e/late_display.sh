#!/usr/bin/env bash
# A book started a moment before its X server answers (a busy desktop, a session
# still coming up) waits for it and shows its page, instead of ending at once
# with "no display". Without any server it still says so, with what Qt and the
# viewer's own tries met, in one line and exit status 1.
#   late_display.sh BIN_DIR
source "$(dirname "$0")/lib.sh"

make_click_book
# A display number no other test's server takes (theirs count up from 0).
for n in $(seq 700 799); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { DISPLAY=":$n"; break; }
done
export DISPLAY

start_book "$WORK/book"
sleep 0.8
kill -0 "$VIEWER_PID" 2>/dev/null || fail "the viewer did not wait for its display: $(cat "$WORK/viewer.log")"
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
XVFB_PID=$!
wait_for_window "Click Book - First page" >/dev/null
kill -TERM "$VIEWER_PID"
wait_for_exit 30
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS after SIGTERM"
kill "$XVFB_PID"
wait "$XVFB_PID" 2>/dev/null || true
XVFB_PID=""

# No server at all: the one line, with the reasons behind it.
set +e
"${READER_PREFIX[@]}" "$WORK/book" >"$WORK/out.txt" 2>"$WORK/err.txt"
status=$?
set -e
[ "$status" -eq 1 ] || fail "without a server: status $status: $(cat "$WORK/err.txt")"
said="$(cat "$WORK/err.txt")"
case "$said" in
  "book-viewer: no display; start the book inside a desktop session (DISPLAY or WAYLAND_DISPLAY names none that can be reached); Qt: could not connect to display $DISPLAY"*"; X11: the display cannot be reached or refuses the connection") ;;
  *) fail "without a server it said: $said" ;;
esac
[ "$(wc -l < "$WORK/err.txt")" -eq 1 ] || fail "more than one line: $said"
assert_temp_clean
echo "PASS: a display that answers late is waited for; none at all is said in one line"
