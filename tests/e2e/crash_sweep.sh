#!/usr/bin/env bash
# A viewer killed outright leaves its unpacked book behind; the next start removes
# it (and a spool file a killed start-up left), while a running viewer's folder
# stays untouched.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
start_book "$WORK/book"
wait_for_window "Click Book - First page" >/dev/null
kill -KILL "$VIEWER_PID"
wait_for_exit 30
crashed=$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')
[ -n "$crashed" ] || fail "the killed viewer left nothing to sweep"
# As a spool copy cut short by a kill would.
as_reader cp "$WORK/book" "$PRIVATE_TMP/tf7.zlb"

# A second, running viewer is not taken for a crashed one.
start_book "$WORK/book"
RUNNING=$VIEWER_PID
wait_for_window "Click Book - First page" >/dev/null
running=$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')
[ "$(echo "$running" | wc -l)" -eq 1 ] || fail "expected only the new viewer's folder, found: $running"
[ -z "$(find "$PRIVATE_TMP" -name 'tf*.zlb')" ] || fail "a spool file was left: $(find "$PRIVATE_TMP" -name 'tf*.zlb')"

cp "$WORK/book" "$WORK/book2"
start_book "$WORK/book2"
THIRD=$VIEWER_PID
wait_for_window "Click Book - First page" >/dev/null
[ -f "$running/pages/second.html" ] || fail "a running viewer's folder was swept"
for pid in $THIRD $RUNNING; do
  VIEWER_PID=$pid
  w=$(wait_for_window "Click Book - First page")
  focus "$w"
  xdotool key Escape
  wait_for_exit 30
done
assert_temp_clean
echo "PASS: a crashed viewer's book is swept at the next start"
