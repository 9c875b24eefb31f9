#!/usr/bin/env bash
# own_window.sh BIN_DIR [WM]: a portable book that cannot open (its cache folder
# cannot be made) on a desktop whose dialog programs do not start (a zenity that
# exits 127, a kdialog that dies on a signal, no xmessage): after trying each, the
# launcher shows the message in a window of its own, named with the message (what
# it said on stderr), text on it, centred on the screen. A key closes it; a click on
# its OK area closes it; on a display that wants a cookie it reads the reader's
# Xauthority; under a window manager (WM: openbox) the manager's close closes it.
# The book then ends with exit status 1, nothing made.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pixels.sh"
WM="${2:-}"
[ -f "$BIN_DIR/book-runtime.pack" ] || fail "no runtime in $BIN_DIR (build book-runtime)"

# A display that admits only clients with its cookie, read from $XAUTHORITY.
COOKIE="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
cookie_file() {   # cookie_file FILE NUMBER: one MIT-MAGIC-COOKIE-1 entry, family wild
  perl -e 'print pack("n n/a* n/a* n/a* n/a*", 0xffff, "", $ARGV[0], "MIT-MAGIC-COOKIE-1", pack("H*", $ARGV[1]))' \
    "$2" "$COOKIE" > "$1"
}
cookie_file "$WORK/server-auth" 0
: > "$WORK/display"
Xvfb -displayfd 3 -auth "$WORK/server-auth" -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$WORK/display" >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(tr -d '\n' < "$WORK/display")"
export XAUTHORITY="$WORK/xauthority"
cookie_file "$XAUTHORITY" "${DISPLAY#:}"
chmod 0644 "$XAUTHORITY"
xdotool getmouselocation >/dev/null 2>&1 || fail "the test's own client cannot reach the display with the cookie"
env -u XAUTHORITY HOME=/nonexistent xdotool getmouselocation >/dev/null 2>&1 &&
  fail "the display admits clients without its cookie"
[ -n "$WM" ] && start_wm "$WM"

mkdir -p "$WORK/src" "$WORK/dialogs"
printf '<html><head><title>T</title></head><body>t</body></html>' > "$WORK/src/index.html"
"$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title T --portable >/dev/null
chmod a+rx "$WORK/book"
# The dialog programs, each noting that it was tried.
mkdir -p "$WORK/dialog-bin"
: > "$WORK/dialogs/tried"
chmod 0666 "$WORK/dialogs/tried"
printf '#!/bin/sh\necho zenity >> %s\nexit 127\n' "$WORK/dialogs/tried" > "$WORK/dialog-bin/zenity"
printf '#!/bin/sh\necho kdialog >> %s\nkill -SEGV $$\n' "$WORK/dialogs/tried" > "$WORK/dialog-bin/kdialog"
chmod 0755 "$WORK/dialog-bin" "$WORK/dialog-bin"/*
# The cache's place is below a file: no folder can be made there.
: > "$WORK/file"

# start_failing: the book as the reader, its own window awaited: its id in $w.
start_failing() {
  : > "$WORK/dialogs/tried"
  "${READER_PREFIX[@]}" env PATH="$WORK/dialog-bin" XDG_CACHE_HOME="$WORK/file/cache" "$WORK/book" \
    >"$WORK/viewer.log" 2>&1 &
  VIEWER_PID=$!
  local deadline=$((SECONDS + 60)) said=""
  w=""
  while [ -z "$w" ]; do
    [ $SECONDS -lt $deadline ] || fail "no window of the launcher's own: $(cat "$WORK/viewer.log")"
    kill -0 "$VIEWER_PID" 2>/dev/null || { wait_for_exit 5; fail "the book ended ($EXIT_STATUS) with no window: $(cat "$WORK/viewer.log")"; }
    said="$(sed -n 's/^book: //p' "$WORK/viewer.log" | head -1)"
    if [ -n "$said" ]; then
      for id in $(xdotool search --onlyvisible --name 'cache' 2>/dev/null); do
        [ "$(xdotool getwindowname "$id")" = "$said" ] && w=$id
      done
    fi
    sleep 0.2
  done
  [ "$(cat "$WORK/dialogs/tried" | tr '\n' ' ')" = "zenity kdialog " ] ||
    fail "the dialog programs tried: $(cat "$WORK/dialogs/tried")"
  # Text drawn: black ink on white, and a good deal more white than ink.
  local counts ink paper
  counts="$(pixels_of "$w" 000000 ffffff | tr '\n' ' ')"
  ink="${counts%% *}" paper="$(echo $counts | cut -d' ' -f2)"
  [ "${ink:-0}" -gt 300 ] && [ "${paper:-0}" -gt $((ink * 3)) ] ||
    fail "the window shows no text ($ink black, $paper white pixels)"
  [ -n "$WM" ] && return 0
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$w")"
  [ $(( (1280 - WIDTH) / 2 - X )) -le 2 ] && [ $(( X - (1280 - WIDTH) / 2 )) -le 2 ] &&
    [ $(( (1024 - HEIGHT) / 2 - Y )) -le 2 ] && [ $(( Y - (1024 - HEIGHT) / 2 )) -le 2 ] ||
    fail "the window is not centred: ${WIDTH}x$HEIGHT at $X,$Y"
}

# ended_with_message: the book ended with status 1, having made no cache.
ended_with_message() {
  wait_for_exit 10
  [ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS: $(cat "$WORK/viewer.log")"
  [ ! -e "$WORK/file/cache" ] || fail "a cache was made"
  ! xdotool getwindowname "$w" >/dev/null 2>&1 || fail "the window stayed"
}

start_failing
keep_screenshot "$w" "own_window_${WM:-no_wm}"
focus "$w"
xdotool key Return
ended_with_message

start_failing
eval "$(xdotool getwindowgeometry --shell "$w")"
# The OK area: centred below the text, its bottom edge 14 pixels above the window's.
xdotool mousemove --window "$w" $((WIDTH / 2)) $((HEIGHT - 14 - 12)) click 1
ended_with_message

if [ -n "$WM" ]; then
  start_failing
  focus "$w"
  # The manager's close: WM_DELETE_WINDOW to the window.
  xdotool key alt+F4
  ended_with_message
fi
echo "PASS: the launcher's own window${WM:+ under $WM}: a key, a click on OK${WM:+, the close of the window manager} close it"
