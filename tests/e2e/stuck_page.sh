#!/usr/bin/env bash
# A page stuck in an endless script loop, as the reader meets it (the engine's
# sandbox on): Home and the page's Alt+Left still work, and Escape closes the book
# at once. Argument 2 "openbox" runs it under a window manager.
source "$(dirname "$0")/lib.sh"
start_x
[ "${2:-}" = openbox ] && start_wm
src="$WORK/src"
mkdir -p "$src"
style='<style>a{display:block;position:fixed;top:0;left:0;right:0;bottom:0}</style>'
printf '<html><head><title>First</title>%s</head><body><a href="stuck.html">on</a></body></html>' "$style" > "$src/index.html"
# Titled first, then stuck for good.
printf '<html><head><title>Stuck</title><script>setTimeout(() => { for (;;) {} }, 200);</script></head><body>stuck</body></html>' > "$src/stuck.html"
bind_pages "Loop"
start_book "$WORK/book"
w=$(wait_for_window "Loop - First")

# stuck: follows the link and waits until the page is stuck.
stuck() {
  click_until "$w" "Loop - Stuck"
  sleep 1
}
# within SECONDS CAPTION: the caption comes within that time.
within() {
  has_caption "$2" "$1" || fail "no \"$2\" within $1 s on a stuck page"
}
stuck
# Home on the toolbar: the third button (Back, Forward, Home), 4 px into its panel.
eval "$(xdotool getwindowgeometry --shell "$w")"
home_x=$(( (83 + 85) + 40 ))
focus "$w"
xdotool mousemove --window "$w" "$home_x" 40 click 1
within 8 "Loop - First"
stuck
focus "$w"
xdotool key alt+Left
within 8 "Loop - First"
stuck
focus "$w"
start=$SECONDS
xdotool key Escape
wait_for_exit 8
echo "PASS: a stuck page lets the reader go home, back and out (Escape took $((SECONDS - start)) s)"
