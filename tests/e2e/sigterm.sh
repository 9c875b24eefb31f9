#!/usr/bin/env bash
# Ending the viewer with SIGTERM (a session that ends) still removes the unpacked book.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
start_book "$WORK/book"
wait_for_window "Click Book - First page" >/dev/null
[ -n "$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')" ] || fail "no unpack folder while open"
kill -TERM "$VIEWER_PID"
wait_for_exit 30
assert_temp_clean
echo "PASS: SIGTERM cleans up"
