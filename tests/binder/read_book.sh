#!/usr/bin/env bash
# "book-binder read" opens a book that lost its execute bit, plain or portable,
# with the viewer beside book-binder reading the book file itself; the desktop
# entry goes through it, so it opens such a book too; a book that may be started
# is started as it is; a file that is no book is refused.
#   read_book.sh BIN_DIR
source "$(dirname "$0")/../e2e/lib.sh"

# The reader starts book-binder and the viewer beside it, which the reader may not
# be able to reach in the build tree (a clone in a 0700 home): copies of them,
# with what a portable book is bound from, stand in the test's folder instead.
mkdir -p "$WORK/bin"
for f in book-binder book-viewer book-launcher book-runtime.pack; do
  [ ! -e "$BIN_DIR/$f" ] || cp "$BIN_DIR/$f" "$WORK/bin/$f"
done
chmod -R a+rX "$WORK/bin"
BIN_DIR="$WORK/bin" BINDER="$WORK/bin/book-binder" VIEWER="$WORK/bin/book-viewer"

make_click_book
start_x

# read_started CMD...: CMD runs as the reader; the window of the book shows.
read_started() {
  "${READER_PREFIX[@]}" "$@" >"$WORK/viewer.log" 2>&1 &
  VIEWER_PID=$!
  wait_for_window "Click Book - First page" >/dev/null
}
# close_book: the window closes, the viewer ends and leaves nothing behind.
close_book() {
  kill -TERM "$VIEWER_PID"
  wait_for_exit 30
  assert_temp_clean
}
running_program() { readlink "/proc/$VIEWER_PID/exe"; }

# A plain book with mode 0644, through the entry "desktop" writes for it.
chmod 0644 "$WORK/book"
entry="$("$BINDER" desktop "$WORK/book" -o "$WORK/apps")"
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
eval "set -- $exec_line"
[ "$#" -eq 3 ] && [ "$2" = read ] && [ "$3" = "$WORK/book" ] || fail "Exec=$exec_line"
read_started "$@"
[ "$(running_program)" = "$(readlink -f "$VIEWER")" ] || fail "the book runs as $(running_program)"
close_book
[ "$(stat -c %a "$WORK/book")" = 644 ] || fail "the book's mode changed"

# The same book with its execute bit is started as it is.
chmod 0755 "$WORK/book"
read_started "$BINDER" read "$WORK/book"
[ "$(running_program)" = "$WORK/book" ] || fail "the startable book runs as $(running_program)"
close_book

# A portable book with mode 0644: the viewer beside book-binder reads its book image.
if [ -f "$BIN_DIR/book-runtime.pack" ]; then
  "$BINDER" bind "$WORK/src" index.html -o "$WORK/portable" --title "Click Book" --size 640x480 --keep-size \
    --portable -q
  chmod 0644 "$WORK/portable"
  read_started "$BINDER" read "$WORK/portable"
  [ "$(running_program)" = "$(readlink -f "$VIEWER")" ] || fail "the portable book runs as $(running_program)"
  close_book
else
  echo "no runtime pack beside book-binder: the portable book is not read"
fi

# No book, no viewer started.
set +e
"$BINDER" read "$WORK/src/index.html" >"$WORK/out.txt" 2>"$WORK/err.txt"
status=$?
set -e
[ "$status" -eq 1 ] || fail "read of a page ended with $status"
[ "$(cat "$WORK/err.txt")" = "book-binder read: \"$WORK/src/index.html\" is no book" ] || fail "read said: $(cat "$WORK/err.txt")"
echo "PASS: read opens books whatever their mode"
