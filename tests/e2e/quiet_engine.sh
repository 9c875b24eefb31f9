#!/usr/bin/env bash
# The browser engine's start-up report stays off the terminal; QT_LOGGING_RULES
# still brings it back.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
start_book "$WORK/book"
w=$(wait_for_window "Click Book - First page")
focus "$w"
xdotool key Escape
wait_for_exit 30
if grep -E "qt.webenginecontext|Init Parameters|ERROR:" "$WORK/viewer.log"; then
  fail "the engine talked at start-up"
fi

QT_LOGGING_RULES="qt.webenginecontext.debug=true" start_book "$WORK/book"
wait_for_window "Click Book - First page" >/dev/null
grep -q "qt.webenginecontext" "$WORK/viewer.log" || fail "QT_LOGGING_RULES did not turn the report on"
echo "PASS: the engine's start-up report is silent by default"
