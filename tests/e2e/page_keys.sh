#!/usr/bin/env bash
# The page view's keys as a reader presses them: F5 reloads, Alt+Left goes back,
# Escape in a page that handles it itself leaves the book open, and with the Quit
# button hidden every Escape is the page's.
source "$(dirname "$0")/lib.sh"
start_x
src="$WORK/src"
mkdir -p "$src/pages"
# The link fills the lower part of the page; a click above it gives the page the focus.
style='<style>a{display:block;position:fixed;top:40%;left:0;right:0;bottom:0}</style>'
# "x" retitles the first page, so a reload shows by its title coming back; the
# page leaves Escape alone, noting it in the title.
printf '<html><head><title>First</title>%s<script>let n = 0; document.addEventListener("keydown", e => { if (e.key === "x") document.title = "Changed"; if (e.key === "Escape") setTimeout(() => { document.title = "Escape " + (++n); }, 0); });</script></head><body><a href="pages/second.html">on</a></body></html>' "$style" > "$src/index.html"
printf '<html><head><title>Second</title>%s<script>let n = 0; document.addEventListener("keydown", e => { if (e.key === "Escape") { e.preventDefault(); setTimeout(() => { document.title = "Kept " + (++n); }, 0); } });</script></head><body><a href="../index.html">back</a></body></html>' "$style" > "$src/pages/second.html"
bind_pages "Keys"
start_book "$WORK/book"

# focus_page WINDOW: a click on the page above its link.
focus_page() {
  focus "$1"
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove --window "$1" $((WIDTH / 2)) 60 click 1
}
w=$(wait_for_window "Keys - First")
focus_page "$w"
# Past the start-up's second load of the first page, "x" sticks.
for _ in $(seq 20); do
  xdotool key x
  has_caption "Keys - Changed" 1 && break
done
has_caption "Keys - Changed" 1 || fail "the page never took the key"
xdotool key F5
has_caption "Keys - First" 10 || fail "F5 did not reload the page"
click_until "$w" "Keys - Second"
focus_page "$w"
xdotool key Escape
has_caption "Keys - Kept 1" 10 || fail "the page did not see its Escape"
xdotool key Escape
has_caption "Keys - Kept 2" 10 || fail "the page did not see the second Escape"
kill -0 "$VIEWER_PID" || fail "an Escape the page handled closed the book"
xdotool key alt+Left
has_caption "Keys - First" 10 || fail "Alt+Left did not go back"
kill -KILL "$VIEWER_PID"; wait_for_exit 10

# Quit hidden: the page gets every Escape and the book stays open.
bind_pages "Keys" --hide quit-button
start_book "$WORK/book"
w=$(wait_for_window "Keys - First")
focus_page "$w"
xdotool key Escape
has_caption "Keys - Escape 1" 10 || fail "with Quit hidden the page did not see Escape"
xdotool key Escape
has_caption "Keys - Escape 2" 10 || fail "with Quit hidden the page did not see the second Escape"
kill -0 "$VIEWER_PID" || fail "Escape closed the book with Quit hidden"
echo "PASS: the page view's keys"
