#!/usr/bin/env bash
# Two copies of one book started together each take their own spool file and
# unpack folder; closing one leaves the other's pages in place.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
chmod a+rx "$WORK/book"
"${READER_PREFIX[@]}" "$WORK/book" >"$WORK/first.log" 2>&1 &
FIRST=$!
start_book "$WORK/book"
SECOND=$VIEWER_PID
trap 'kill -KILL "$FIRST" 2>/dev/null || true; cleanup' EXIT

wait_for_window "Click Book - First page" >/dev/null
VIEWER_PID=$FIRST
first=$(wait_for_window "Click Book - First page")
folders=$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*' | sort)
[ "$(echo "$folders" | wc -l)" -eq 2 ] || fail "expected two unpack folders, found: $folders"
for f in $folders; do
  cmp "$f/index.html" "$WORK/src/index.html" || fail "$f/index.html differs"
done

# The first copy goes; the second one's folder stays whole and it still turns pages.
focus "$first"
xdotool key Escape
wait_for_exit 30
left=$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')
[ "$(echo "$left" | wc -l)" -eq 1 ] && [ -n "$left" ] || fail "expected one unpack folder left, found: $left"
cmp "$left/pages/second.html" "$WORK/src/pages/second.html" || fail "the second copy's pages were touched"
VIEWER_PID=$SECOND
second=$(wait_for_window "Click Book - First page")
click_until "$second" "Click Book - Second page"
focus "$second"
xdotool key Escape
wait_for_exit 30
assert_temp_clean
echo "PASS: two copies at once"
