#!/usr/bin/env bash
# A portable book on this machine: two starts at the same moment with an empty
# cache both show the page and leave one complete runtime and no unpack folder; a
# runtime that lost a file is unpacked again; the book's pages go to the private
# temporary folder and are gone at close, as for a plain book; and the binder's
# read commands see the same book as in a plain book; a link out of the book goes to
# the desktop's handler with the reader's own libraries and none of the viewer's
# descriptors but the standard streams. The cache's path holds a ':' all along,
# which must not split the path the runtime's libraries come from.
source "$(dirname "$0")/lib.sh"
[ -f "$BIN_DIR/book-runtime.pack" ] || fail "no runtime in $BIN_DIR (build book-runtime)"
start_x
make_click_book
"$BINDER" bind "$WORK/src" index.html -o "$WORK/plain" --title "Click Book" >/dev/null
"$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title "Click Book" --portable >/dev/null
chmod a+rx "$WORK/book"
[ "$("$BINDER" list "$WORK/book")" = "$("$BINDER" list "$WORK/plain")" ] || fail "list differs from the plain book's"
"$BINDER" verify "$WORK/book" >/dev/null || fail "verify refused the portable book"
# A cache of the test's own, whoever runs it.
export XDG_CACHE_HOME="$WORK/ca:che"
mkdir -p "$XDG_CACHE_HOME"
chown "$READER_UID:$READER_GID" "$XDG_CACHE_HOME"
RUNTIMES="$XDG_CACHE_HOME/book-viewer"

# Two at once, with nothing unpacked yet.
start_book "$WORK/book"
first=$VIEWER_PID
if [ "$(id -u)" -eq 0 ]; then
  setpriv --reuid="$READER_UID" --regid="$READER_GID" --clear-groups --inh-caps=-all -- "$WORK/book" >"$WORK/second.log" 2>&1 &
else
  "$WORK/book" >"$WORK/second.log" 2>&1 &
fi
second=$!
w1=$(wait_for_window "Click Book - First page" 90)
VIEWER_PID=$second
w2=$(wait_for_window "Click Book - First page" 90)
[ "$(ls -A "$RUNTIMES" | wc -l)" -eq 1 ] || fail "the cache holds: $(ls -A "$RUNTIMES")"
runtime="$RUNTIMES/$(ls -A "$RUNTIMES")"
# Both run the one runtime's viewer; its pages lie unpacked in the private folder.
# runs_runtime PID PROGRAM: PID runs the runtime's PROGRAM on the runtime's own Qt.
runs_runtime() {
  [ "$(readlink "/proc/$1/exe")" = "$runtime/$2" ] || fail "pid $1 runs $(readlink "/proc/$1/exe")"
  grep -qF "$runtime/lib/libQt6Core.so.6" "/proc/$1/maps" ||
    fail "pid $1 ($2) loaded $(grep -o '/[^ ]*libQt6Core[^ ]*' "/proc/$1/maps" | head -1), not the runtime's Qt"
}
for pid in "$first" "$second"; do runs_runtime "$pid" book-viewer; done
[ "$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -name 'td*' | wc -l)" -eq 2 ] || fail "expected two unpack folders"
focus "$w2"; xdotool key Escape; wait_for_exit 30
VIEWER_PID=$first
focus "$w1"; xdotool key Escape; wait_for_exit 30
[ "$EXIT_STATUS" -eq 0 ] || fail "viewer exit status $EXIT_STATUS"
assert_temp_clean

# A later start only checks the runtime; one that lost a file gets a whole one.
files=$(find "$runtime" -type f | wc -l)
rm "$runtime/lib/libQt6Widgets.so.6"
start_book "$WORK/book"
w=$(wait_for_window "Click Book - First page" 90)
[ "$(find "$runtime" -type f | wc -l)" -eq "$files" ] || fail "the damaged runtime was not unpacked again"
[ "$(ls -A "$RUNTIMES" | wc -l)" -eq 1 ] || fail "the cache holds: $(ls -A "$RUNTIMES")"
focus "$w"; xdotool key Escape; wait_for_exit 30
assert_temp_clean

# A library damaged at its size (the quick check cannot see it) does not load: the
# runtime is unpacked anew and the book opens.
cp "$runtime/lib/libQt6Widgets.so.6" "$WORK/widgets"
dd if=/dev/zero of="$runtime/lib/libQt6Widgets.so.6" bs=64 count=1 conv=notrunc status=none
start_book "$WORK/book"
w=$(wait_for_window "Click Book - First page" 90)
cmp -s "$runtime/lib/libQt6Widgets.so.6" "$WORK/widgets" || fail "the runtime with a damaged library was not unpacked anew"
runs_runtime "$VIEWER_PID" book-viewer
focus "$w"; xdotool key Escape; wait_for_exit 30
assert_temp_clean

# A link out of the book goes to the desktop's handler with the reader's own
# LD_LIBRARY_PATH, set or unset, not the runtime's; the engine's helpers run on the
# runtime's libraries whatever the reader's LD_LIBRARY_PATH says.
install_xdg_open
mkdir -p "$WORK/out"
printf '<html><head><title>Links</title><style>a{display:block;position:fixed;top:0;left:0;right:0;bottom:0}</style></head><body><a href="https://example.org/outside?x=1">out</a></body></html>' > "$WORK/out/index.html"
"$BINDER" bind "$WORK/out" index.html -o "$WORK/outbook" --title "Out" --size 640x480 --keep-size --portable >/dev/null
# One reader's path names this machine's own Qt: the runtime's must still win.
ldconfig=/sbin/ldconfig
[ ! -x /usr/sbin/ldconfig ] || ldconfig=/usr/sbin/ldconfig
system_qt="$(dirname "$("$ldconfig" -p | awk '$1 == "libQt6Core.so.6" && /x86-64/ { print $NF; exit }')")"
for reader in "$WORK/reader-lib:/opt/reader/lib" "$system_qt" "" "(unset)"; do
  : > "$XDG_OPEN_LOG"; : > "$XDG_OPEN_LIBRARIES"; : > "$XDG_OPEN_FDS"
  if [ "$reader" = "(unset)" ]; then unset LD_LIBRARY_PATH; else export LD_LIBRARY_PATH="$reader"; fi
  start_book "$WORK/outbook"
  unset LD_LIBRARY_PATH
  w=$(wait_for_window "Out - Links" 90)
  click_until_opened "$w" "https://example.org/outside?x=1"
  [ "$(head -n 1 "$XDG_OPEN_LIBRARIES")" = "$reader" ] ||
    fail "xdg-open ran with LD_LIBRARY_PATH $(head -n 1 "$XDG_OPEN_LIBRARIES") instead of the reader's $reader"
  [ "$(head -n 1 "$XDG_OPEN_FDS")" = "0 1 2" ] || fail "xdg-open held the descriptors $(head -n 1 "$XDG_OPEN_FDS")"
  helpers=0
  for pid in $(pgrep -P "$VIEWER_PID"); do
    runs_runtime "$pid" QtWebEngineProcess
    helpers=$((helpers + 1))
  done
  [ "$helpers" -gt 0 ] || fail "the viewer started no engine helper"
  focus "$w"; xdotool key Escape; wait_for_exit 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "viewer exit status $EXIT_STATUS"
  assert_temp_clean
done

# A cut-short book says what is wrong instead of starting anything: on stderr and,
# with no dialog program on its PATH, in the launcher's own window, which a key closes.
head -c 5000000 "$WORK/book" > "$WORK/cut"; chmod a+rx "$WORK/cut"
as_reader env PATH="$WORK/no-dialogs" "$WORK/cut" > "$WORK/cut.log" 2>&1 &
VIEWER_PID=$!
deadline=$((SECONDS + 30)) box=""
until [ -n "$box" ]; do
  [ $SECONDS -lt $deadline ] && kill -0 "$VIEWER_PID" 2>/dev/null || fail "cut book: no window: $(cat "$WORK/cut.log")"
  said="$(sed -n 's/^book: //p' "$WORK/cut.log" | head -1)"
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    [ -n "$said" ] && [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$said" ] && box=$id
  done
  sleep 0.2
done
focus "$box"
xdotool key Return
wait_for_exit 10
[ "$EXIT_STATUS" -eq 1 ] || fail "cut book: status $EXIT_STATUS, $(cat "$WORK/cut.log")"
echo "PASS: portable book"
