#!/usr/bin/env bash
# What a reader's program starter may leave set on the signals (exec keeps an
# ignored disposition and the blocked mask) changes nothing: the book opens, its
# pages follow, and closing the window, or SIGTERM, removes the unpacked book.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
reader_prefix=("${READER_PREFIX[@]}")

# check ENV-OPTION HOW: the book started under "env ENV-OPTION", ended by HOW
# (escape: the Escape key; term: SIGTERM).
check() {
  local option="$1" how="$2" w
  READER_PREFIX=("${reader_prefix[@]}" env "$option" --)
  start_book "$WORK/book"
  w=$(wait_for_window "Click Book - First page")
  click_until "$w" "Click Book - Second page"
  case "$how" in
    escape) focus "$w"; xdotool key Escape ;;
    term) kill -TERM "$VIEWER_PID" ;;
  esac
  wait_for_exit 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "$option: exit status $EXIT_STATUS; $(tail -n 3 "$WORK/viewer.log")"
  assert_temp_clean
  echo "PASS: $option"
}

check --ignore-signal=CHLD escape
check --block-signal=CHLD escape
check --block-signal=TERM term
check --ignore-signal=TERM term
