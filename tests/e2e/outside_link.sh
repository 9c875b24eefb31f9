#!/usr/bin/env bash
# A click on a link that leaves the book goes to the desktop's handler (xdg-open,
# a stand-in here), which holds none of the viewer's descriptors but the standard
# streams; the book stays on its page. The page's own timer that opens windows
# out of the book opens none, after the reader's click on plain text or a scroll
# key as much as before, and the reader's click on the link opens that link once.
source "$(dirname "$0")/lib.sh"
install_xdg_open
start_x
[ "${2:-}" = "openbox" ] && start_wm
src="$WORK/src"
mkdir -p "$src"
cat > "$src/index.html" <<'EOS'
<html><head><title>Links</title>
<style>a{display:block;position:fixed;top:0;left:0;right:0;height:50%} p{position:fixed;top:50%;left:0;right:0;bottom:0;margin:0}</style>
</head><body><a href="https://example.org/outside?x=1">out</a><p>plain text</p><div style="height:5000px"></div>
<script>setInterval(() => window.open("https://example.org/timer?secret"), 300);</script></body></html>
EOS
bind_pages "Out"
start_book "$WORK/book"
w=$(wait_for_window "Out - Links")
eval "$(xdotool getwindowgeometry --shell "$w")"
# The reader clicks the text, then scrolls with a key: the timer has its chances.
xdotool mousemove --window "$w" $((WIDTH / 2)) $((HEIGHT * 3 / 4)) click 1
sleep 2
focus "$w"; xdotool key Down
sleep 2
[ ! -s "$XDG_OPEN_LOG" ] || fail "the page's timer reached xdg-open: $(sort "$XDG_OPEN_LOG" | uniq -c)"
deadline=$((SECONDS + 30))
until grep -qxF "https://example.org/outside?x=1" "$XDG_OPEN_LOG"; do
  [ $SECONDS -lt $deadline ] || fail "xdg-open was never asked; it saw: $(cat "$XDG_OPEN_LOG")"
  xdotool mousemove --window "$w" $((WIDTH / 2)) $((HEIGHT / 8)) click 1
  sleep 1
done
sleep 2
[ "$(cat "$XDG_OPEN_LOG")" = "https://example.org/outside?x=1" ] || fail "xdg-open was asked for: $(cat "$XDG_OPEN_LOG")"
[ "$(xdotool getwindowname "$w")" = "Out - Links" ] || fail "the book left its page: $(xdotool getwindowname "$w")"
[ "$(head -n 1 "$XDG_OPEN_FDS")" = "0 1 2" ] || fail "xdg-open held the descriptors $(head -n 1 "$XDG_OPEN_FDS")"
echo "PASS: an outside link goes to the desktop's handler, a page's own window does not"
