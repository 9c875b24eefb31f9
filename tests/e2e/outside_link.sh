#!/usr/bin/env bash
# A click on a link that leaves the book goes to the desktop's handler (xdg-open,
# a stand-in here), which holds none of the viewer's descriptors but the standard
# streams; the book stays on its page.
source "$(dirname "$0")/lib.sh"
install_xdg_open
start_x
[ "${2:-}" = "openbox" ] && start_wm
src="$WORK/src"
mkdir -p "$src"
style='<style>a{display:block;position:fixed;top:0;left:0;right:0;bottom:0}</style>'
printf '<html><head><title>Links</title>%s</head><body><a href="https://example.org/outside?x=1">out</a></body></html>' "$style" > "$src/index.html"
bind_pages "Out"
start_book "$WORK/book"
w=$(wait_for_window "Out - Links")
click_until_opened "$w" "https://example.org/outside?x=1"
[ "$(xdotool getwindowname "$w")" = "Out - Links" ] || fail "the book left its page: $(xdotool getwindowname "$w")"
[ "$(head -n 1 "$XDG_OPEN_FDS")" = "0 1 2" ] || fail "xdg-open held the descriptors $(head -n 1 "$XDG_OPEN_FDS")"
echo "PASS: an outside link goes to the desktop's handler"
