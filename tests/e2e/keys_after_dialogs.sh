#!/usr/bin/env bash
# Once a box or dialog of the viewer's has gone, the book has the keyboard again,
# whether or not the pointer is over it, with or without a window manager
# (argument 2: "openbox"): the start-up's message boxes, a page's alert(), the
# print dialog and the message for an outside link no program opens. Escape is
# the key tried; it closes the book.
source "$(dirname "$0")/lib.sh"
start_x
wm="${2:-}"
[ "$wm" = openbox ] && start_wm
src="$WORK/src"
mkdir -p "$src"
printf '<html><head><title>Page</title><script>document.addEventListener("keydown", e => { if (e.key === "a") alert("Hello"); });</script></head><body>text</body></html>' > "$src/index.html"
bind_pages "Keys"

# escape_closes CASE: with the pointer in the screen's corner, off the window,
# Escape closes the book.
escape_closes() {
  xdotool mousemove 1279 1023
  sleep 0.5
  xdotool key Escape
  local deadline=$((SECONDS + 10))
  while kill -0 "$VIEWER_PID" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "after $1${wm:+ under $wm} the keys no longer reach the book (the focus is on $(xdotool getwindowfocus 2>&1))"
    sleep 0.2
  done
  wait_for_exit 10
  echo "ok: $1${wm:+ under $wm}"
}

# focus_page WINDOW: the page has the keyboard (a click on its text).
focus_page() {
  focus "$1"
  xdotool mousemove --window "$1" 320 80 click 1
  sleep 0.3
}

# answer_box CASE WAIT COMMAND...: runs COMMAND (up to 10 times, waiting WAIT
# seconds after each) until a box captioned with the book's title shows, answers
# it with Return, and checks that Escape then closes the book.
answer_box() {
  local what=$1 wait=$2 box=""
  shift 2
  for _ in $(seq 10); do
    "$@"
    has_caption "Keys" "$wait" && box=$(viewer_window_named "Keys") && break
  done
  [ -n "$box" ] || fail "$what never showed"
  focus "$box"
  xdotool key Return
  escape_closes "$what"
}

# The start-up's message boxes: a private folder others may write to is refused.
mkdir "$PRIVATE_TMP"
chmod 0777 "$PRIVATE_TMP"
start_book "$WORK/book"
dismiss_message_box "Error" "Could not create temporary ZLB file!"
dismiss_message_box "$APP_TITLE" "Archive file not found."
wait_for_window "Keys" >/dev/null
escape_closes "the start-up's message boxes"
rm -rf "$PRIVATE_TMP"

# A page's alert().
start_book "$WORK/book"
w=$(wait_for_window "Keys - Page")
sleep 1   # past the start-up's second load
press_a() { focus_page "$w"; xdotool key a; }
answer_box "a page's alert()" 3 press_a

# The print dialog, cancelled.
start_book "$WORK/book"
w=$(wait_for_window "Keys - Page")
sleep 1
focus "$w"
dialog=""
for _ in $(seq 10); do
  xdotool key ctrl+p
  dialog=$(xdotool search --onlyvisible --pid "$VIEWER_PID" 2>/dev/null | grep -vx "$w" | head -n 1 || true)
  [ -n "$dialog" ] && break
  sleep 1
done
[ -n "$dialog" ] || fail "the print dialog never showed"
focus "$dialog"
xdotool key Escape
escape_closes "the print dialog"

# The message for an outside link that no program opens (where the desktop has
# no xdg-open, as here; a machine that has one opens the link instead). The link
# fills the page.
if ! command -v xdg-open >/dev/null; then
  printf '<html><head><title>Page</title><style>a{display:block;position:fixed;top:0;left:0;right:0;bottom:0}</style></head><body><a href="https://example.org/">out</a></body></html>' > "$src/index.html"
  bind_pages "Keys"
  start_book "$WORK/book"
  w=$(wait_for_window "Keys - Page")
  focus "$w"
  answer_box "the outside link's message" 2 click_middle "$w"
fi
echo "PASS: the book has the keys again after each box and dialog"
