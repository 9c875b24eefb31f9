#!/usr/bin/env bash
# first_page.sh BOOK CAPTION PICTURE: starts BOOK on the display in $DISPLAY, waits
# until its window's caption reads CAPTION (the book's title and its first page's),
# writes a picture of the window to PICTURE (PNG), then closes the book as the
# end of a session does (SIGTERM), which removes what it unpacked. run.sh runs it
# on a virtual display when there is no real one.
set -euo pipefail
BOOK="$1" CAPTION="$2" PICTURE="$3"
LOG="$(mktemp "${TMPDIR:-/tmp}/book-viewer-run.XXXXXX")"
"$BOOK" >"$LOG" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -f "$LOG"' EXIT

window=""
deadline=$((SECONDS + 120))
while [ -z "$window" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$LOG" >&2
    echo "the book ended before it showed its first page" >&2
    exit 1
  fi
  if [ $SECONDS -ge $deadline ]; then
    cat "$LOG" >&2
    echo "no window captioned \"$CAPTION\" within 120 s" >&2
    exit 1
  fi
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$CAPTION" ] && window="$w"
  done
  sleep 0.2
done
# The caption follows the page's title as soon as it is known; the page is
# drawn a moment later.
sleep 2
eval "$(xdotool getwindowgeometry --shell "$window")"
scrot --overwrite --autoselect "$X,$Y,$WIDTH,$HEIGHT" "$PICTURE"
kill -TERM "$pid"
wait "$pid" || true
