#!/usr/bin/env bash
# Under a file size limit (RLIMIT_FSIZE, SIGXFSZ at its default as the shell
# leaves it) the viewer's writes fail as on a full disk: the reader is told the
# file and the system's error, the half-written file goes, and closing the window
# removes the unpack folder. (A spool file that was written whole stays after a
# failed unpacking, as after any failed unpacking; the next start sweeps it.)
source "$(dirname "$0")/lib.sh"
start_x
[ "${2:-}" = "openbox" ] && start_wm
src="$WORK/src"
mkdir -p "$src"
printf '<html><head><title>Big</title></head><body>big</body></html>' > "$src/index.html"
reader_prefix=("${READER_PREFIX[@]}")

# check LIMIT FAILING [KEPT]: FAILING (a pattern below the private folder) hits
# the limit; KEPT, when given, is what stays in the private folder afterwards.
check() {
  local limit="$1" failing="$2" kept="${3:-}" text w left
  READER_PREFIX=("${reader_prefix[@]}" prlimit --fsize="$limit" --)
  start_book "$WORK/book"
  box=$(wait_for_window "$APP_TITLE")
  text=$(message_box_text "$box")
  # shellcheck disable=SC2053
  [[ "$text" == *"Cannot write file \"$PRIVATE_TMP/"$failing"\": File too large."* ]] || fail "message box said: $text"
  xdotool key Return
  w=$(wait_for_window "Big")
  focus "$w"
  xdotool key Escape
  wait_for_exit 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
  left="$(cd "$PRIVATE_TMP" && find . -mindepth 1 | sort | tr '\n' ' ')"
  # shellcheck disable=SC2053
  [[ "$left" == $kept ]] || fail "left in the private folder: $left"
  rm -f "$PRIVATE_TMP"/tf*.zlb
}

# A book that does not compress: the spool file, a copy of its archive, hits the limit.
head -c 3000000 /dev/urandom > "$src/noise.bin"
bind_pages "Big"
check 200000 'tf*.zlb'
echo "PASS: a file size limit while copying the book"

# A page that compresses well: the spool file fits, the unpacked page does not.
rm "$src/noise.bin"
head -c 4000000 /dev/zero | tr '\0' x > "$src/big.html"
bind_pages "Big"
check 2000000 'td*/big.html' './tf*.zlb '
echo "PASS: a file size limit while unpacking"
