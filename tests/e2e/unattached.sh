#!/usr/bin/env bash
# The viewer without a book says so, ends with status 1 (it did not do what it is
# for), and creates nothing in the temporary folder.
source "$(dirname "$0")/lib.sh"
start_x
start_book "$VIEWER"
dismiss_message_box "Error" "There is no HTML project baled with this EXE file!"
wait_for_exit 30
[ "$EXIT_STATUS" -eq 1 ] || fail "the viewer without a book ended with status $EXIT_STATUS"
[ -z "$(find "$TMPDIR" -mindepth 1)" ] || fail "created: $(find "$TMPDIR" -mindepth 1)"
echo "PASS: unattached viewer"
