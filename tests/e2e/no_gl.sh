#!/usr/bin/env bash
# no_gl.sh BIN_DIR MODE [WM]: a plain book and the machine's OpenGL, with the GPU
# path as a reader has it (nothing turns the GPU off).
#   works:     OpenGL works here (Xvfb's GLX and the machine's Mesa): the viewer
#              draws through it, as it always has (it has a DRI driver mapped).
#   no-driver: Mesa finds no DRI driver, as on a machine without libgl1-mesa-dri:
#              the viewer draws in software.
# Either way the page is drawn (its background and heading colours are on the
# screen), Escape closes the book with exit status 0, nothing is left behind.
# WM (openbox) runs the same under a window manager.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pixels.sh"
MODE="${2:?mode}"
command -v xwd >/dev/null || { echo "SKIP: xwd is not installed"; exit 77; }
start_x
[ -n "${3:-}" ] && start_wm "$3"
export QTWEBENGINE_CHROMIUM_FLAGS=""
mkdir -p "$WORK/src"
cp -r "$(dirname "$0")/../../examples/sample-book/." "$WORK/src/"
bind_pages "Plain"
case "$MODE" in
  works) ;;
  no-driver) export LIBGL_DRIVERS_PATH="$WORK/no-drivers" ;;
  *) fail "no such mode: $MODE" ;;
esac
start_book "$WORK/book"
w=$(wait_for_window "Plain - Welcome" 90)
wait_for_sample_page "$w"
keep_screenshot "$w" "no_gl_${MODE}_${3:-no_wm}"
if [ "$MODE" = works ]; then
  grep -q '_dri\.so$' "/proc/$VIEWER_PID/maps" || fail "OpenGL works here, but the viewer drew without it"
fi
focus "$w"
xdotool key Escape
wait_for_exit 30
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS: $(cat "$WORK/viewer.log")"
assert_temp_clean
echo "PASS: a plain book, OpenGL $MODE${3:+ under $3}"
