#!/usr/bin/env bash
# A book started with descriptors 0, 1 and 2 closed (as some desktop launchers and
# service managers start programs): the plain book and the portable one open their
# window and keep it open, with /dev/null standing in for the three streams, so
# the book's own file is never taken for one of them; Escape closes the book with
# exit status 0 and nothing is left in the temporary folder.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
books=(book)
if [ -f "$BIN_DIR/book-runtime.pack" ]; then
  "$BINDER" bind "$WORK/src" index.html -o "$WORK/portable" --title "Click Book" --portable >/dev/null
  export XDG_CACHE_HOME="$WORK/cache"
  mkdir -p "$XDG_CACHE_HOME"
  chown "$READER_UID:$READER_GID" "$XDG_CACHE_HOME"
  books+=(portable)
fi
for book in "${books[@]}"; do
  chmod a+rx "$WORK/$book"
  "${READER_PREFIX[@]}" "$WORK/$book" <&- >&- 2>&- &
  VIEWER_PID=$!
  w=$(wait_for_window "Click Book - First page" 90)
  # Still there a while later: the window flashed and went, before.
  sleep 3
  kill -0 "$VIEWER_PID" 2>/dev/null || { wait_for_exit 5; fail "the $book book ended ($EXIT_STATUS) with 0-2 closed"; }
  viewer_window_named "Click Book - First page" >/dev/null || fail "the $book book's window went"
  for fd in 0 1 2; do
    [ "$(readlink "/proc/$VIEWER_PID/fd/$fd")" = /dev/null ] ||
      fail "the $book book's descriptor $fd is $(readlink "/proc/$VIEWER_PID/fd/$fd" || echo closed)"
  done
  focus "$w"
  xdotool key Escape
  wait_for_exit 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "the $book book's exit status $EXIT_STATUS"
  assert_temp_clean
done
echo "PASS: ${books[*]} with descriptors 0-2 closed"
