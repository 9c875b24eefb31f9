#!/usr/bin/env bash
# The viewer outside a desktop and on one: without a display it says so in one
# line, with Qt's reason, and ends with status 1; on a display its window carries the book's window
# class, the one the desktop entry that book-binder writes names.
#   viewer_desktop.sh BIN_DIR
source "$(dirname "$0")/../e2e/lib.sh"

make_click_book
expected="book-viewer: no display; start the book inside a desktop session (DISPLAY or WAYLAND_DISPLAY names none that can be reached)"
for program in "$VIEWER" "$WORK/book"; do
  cp "$program" "$WORK/prog" && chmod a+rx "$WORK/prog"
  for display in "" ":4711"; do
    set +e
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" "${READER_PREFIX[@]}" "$WORK/prog" \
      >"$WORK/out.txt" 2>"$WORK/err.txt"
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "$(basename "$program") with DISPLAY='$display' ended with $status: $(cat "$WORK/err.txt")"
    # The line, then what Qt met on the way.
    case "$(cat "$WORK/err.txt")" in
      "$expected; Qt: could not connect to display${display:+ $display}"*) ;;
      *) fail "$(basename "$program") with DISPLAY='$display' said: $(cat "$WORK/err.txt")" ;;
    esac
    [ "$(wc -l < "$WORK/err.txt")" -eq 1 ] || fail "more than one line: $(cat "$WORK/err.txt")"
    [ ! -s "$WORK/out.txt" ] || fail "stdout: $(cat "$WORK/out.txt")"
  done
done
[ -z "$(find "$TMPDIR" -mindepth 1 ! -path "$PRIVATE_TMP")" ] || fail "left behind: $(find "$TMPDIR" -mindepth 1)"

start_x
start_book "$WORK/book"
w=$(wait_for_window "Click Book - First page")
class="$(xprop -id "$w" WM_CLASS)"
[ "$class" = 'WM_CLASS(STRING) = "book-click-book", "book-click-book"' ] || fail "window class: $class"

kill -TERM "$VIEWER_PID"
wait_for_exit 30

# The desktop entry names that class, the book and an icon.
entry="$("$BINDER" desktop "$WORK/book" -o "$WORK/apps")"
[[ "$entry" =~ ^"$WORK/apps/book-book-"[0-9a-f]{8}".desktop"$ ]] || fail "desktop wrote $entry"
icon="${entry%.desktop}.png"
grep -qxF "StartupWMClass=book-click-book" "$entry" || fail "entry: $(cat "$entry")"
grep -qxF "Exec=\"$(readlink -f "$BINDER")\" read \"$WORK/book\"" "$entry" || fail "entry: $(cat "$entry")"
grep -qxF "Name=Click Book" "$entry" || fail "entry: $(cat "$entry")"
grep -qxF "Icon=$icon" "$entry" || fail "entry: $(cat "$entry")"
[ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "the icon is no PNG"
desktop-file-validate "$entry" || fail "desktop-file-validate: $(cat "$entry")"
echo "PASS: no display, window class, desktop entry"
