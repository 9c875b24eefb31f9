#!/usr/bin/env bash
# Ending the viewer with SIGTERM (a session that ends) still removes the unpacked book,
# and ends a viewer that stands in a start-up message box, before its window exists.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
start_book "$WORK/book"
wait_for_window "Click Book - First page" >/dev/null
[ -n "$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')" ] || fail "no unpack folder while open"
kill -TERM "$VIEWER_PID"
wait_for_exit 30
assert_temp_clean
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS after SIGTERM"

# The start-up's message box runs a loop of its own; the signal ends it, and every
# box behind it, and the program closes the normal way.
mkdir -m 0777 "$PRIVATE_TMP.refused"
rmdir "$PRIVATE_TMP"
mv "$PRIVATE_TMP.refused" "$PRIVATE_TMP"
chmod 0777 "$PRIVATE_TMP"
start_book "$WORK/book"
wait_for_window "Error" >/dev/null
kill -TERM "$VIEWER_PID"
wait_for_exit 30
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS after SIGTERM in a start-up message box"
[ -z "$(ls -A "$PRIVATE_TMP")" ] || fail "created in a refused folder: $(ls -A "$PRIVATE_TMP")"
echo "PASS: SIGTERM cleans up"
