#!/usr/bin/env bash
# What run.sh does without a display: scripts/first_page.sh starts the sample
# book, waits for its first page's caption, writes a picture of the window and
# closes the book, ending with status 0 and leaving nothing unpacked, instead of
# showing the book on a display nobody sees and waiting for ever. The book runs
# as the reader, on the engine's GPU path as run.sh leaves it.
#   first_page_picture.sh BIN_DIR
source "$(dirname "$0")/lib.sh"
unset QTWEBENGINE_CHROMIUM_FLAGS
SOURCE="$(cd "$(dirname "$0")/../.." && pwd)"
start_x
"$BINDER" bind "$SOURCE/examples/sample-book" index.html -o "$WORK/book" --title "Sample" --keep-size \
  --size 900x640 >/dev/null
cp "$SOURCE/scripts/first_page.sh" "$WORK/first_page.sh"
mkdir -p "$WORK/shot"
chown "$READER_UID:$READER_GID" "$WORK/shot"
chmod a+rx "$WORK/book" "$WORK/first_page.sh"

set +e
timeout 180 "${READER_PREFIX[@]}" "$WORK/first_page.sh" "$WORK/book" "Sample - Welcome" "$WORK/shot/first.png" \
  >"$WORK/out.txt" 2>&1
status=$?
set -e
[ "$status" -eq 0 ] || fail "first_page.sh ended with $status: $(cat "$WORK/out.txt")"
# A PNG of the window's size (the header's width and height, big-endian).
[ "$(head -c 8 "$WORK/shot/first.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no PNG written"
size="$(od -An -tu1 -j16 -N8 "$WORK/shot/first.png" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 "x" $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')"
[ "$size" = 900x640 ] || fail "the picture is $size, not the window's 900x640"
# A drawn page (text, a picture, the toolbar's glyphs) packs to tens of kilobytes;
# an empty or black window to a few hundred bytes.
[ "$(stat -c %s "$WORK/shot/first.png")" -gt 20000 ] || fail "the picture holds next to nothing ($(stat -c %s "$WORK/shot/first.png") bytes)"
pgrep -u "$READER_UID" -f "$WORK/book" >/dev/null && fail "the book still runs"
assert_temp_clean
echo "PASS: a picture of the first page, the book closed"
