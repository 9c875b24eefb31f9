#!/usr/bin/env bash
# Another user has made the reader's private temporary folder, open to all, and
# planted a book and a td0 link in it. The viewer refuses the folder and touches
# nothing in it: the reader is told, sees an empty window, and the planted archive
# is neither opened nor unpacked, nothing is written through the link.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
"$BINDER" pack "$WORK/src" -o "$WORK/planted.zlb" >/dev/null
mkdir -p "$WORK/victim"
chmod 0777 "$WORK/victim"
mkdir "$PRIVATE_TMP"
for n in 0 1 2; do cp "$WORK/planted.zlb" "$PRIVATE_TMP/tf$n.zlb"; done
ln -s "$WORK/victim" "$PRIVATE_TMP/td0"
chmod 0777 "$PRIVATE_TMP"
if [ "$(id -u)" -eq 0 ]; then
  # The folder belongs to another user than the reader (the tests' own root).
  chown 0:0 "$PRIVATE_TMP"
fi
before="$(cd "$PRIVATE_TMP" && ls -la --time-style=+%s . && md5sum tf*.zlb)"

start_book "$WORK/book"
dismiss_message_box "Error" "Could not create temporary ZLB file!"
dismiss_message_box "$APP_TITLE" "Archive file not found."
w=$(wait_for_window "Click Book")
[ "$before" = "$(cd "$PRIVATE_TMP" && ls -la --time-style=+%s . && md5sum tf*.zlb)" ] || fail "the refused folder was changed"
[ -z "$(ls -A "$WORK/victim")" ] || fail "written through the planted link: $(ls -A "$WORK/victim")"
focus "$w"
xdotool key Escape
wait_for_exit 30
[ -z "$(ls -A "$WORK/victim")" ] || fail "written through the planted link: $(ls -A "$WORK/victim")"
echo "PASS: a refused temporary folder is left alone"
