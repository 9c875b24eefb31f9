#!/usr/bin/env bash
# One flipped byte in the archive: the reader is told the archive is corrupted and no
# unpack folder is made.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
damage_archive "$WORK/book"
start_book "$WORK/book"

box=$(wait_for_window "$APP_TITLE")
text=$(message_box_text "$box")
grep -qF "The archive file appears to be corrupted." <<<"$text" || fail "message box said: $text"
[ -z "$(find "$PRIVATE_TMP" -mindepth 2)" ] || fail "something was unpacked: $(find "$PRIVATE_TMP" -mindepth 2)"
xdotool key Return
# The window stays open without a page; Escape closes it.
w=$(wait_for_window "Click Book")
focus "$w"
xdotool key Escape
wait_for_exit 30
[ -z "$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')" ] || fail "an unpack folder was left"
echo "PASS: damaged book refused"
