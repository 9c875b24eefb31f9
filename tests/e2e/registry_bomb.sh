#!/usr/bin/env bash
# A registry bomb: an archive of about ten megabytes whose compressed registry
# names two million entries (a gigabyte of records). book-binder, held to a small
# address space, and the viewer, given a book of it, refuse it at once with
# "Unable to read archive file list" instead of taking gigabytes.
source "$(dirname "$0")/lib.sh"
start_x
"$BIN_DIR/make_fuzz_corpus" --registry-bomb 2000000 "$WORK/bomb.zlb"

set +e
out=$(prlimit --as=$((256 << 20)) "$BINDER" list "$WORK/bomb.zlb" 2>&1)
code=$?
set -e
[ "$code" -eq 1 ] || fail "book-binder list exited with $code: $out"
grep -qF "Unable to read archive file list: $WORK/bomb.zlb" <<<"$out" || fail "book-binder list said: $out"

# The same archive behind a book's header.
make_click_book
at=$("$BINDER" info "$WORK/book" | sed -n 's/^archive at: \([0-9]*\) .*/\1/p')
[ -n "$at" ] || fail "no archive offset from book-binder info"
head -c "$at" "$WORK/book" > "$WORK/bomb-book"
cat "$WORK/bomb.zlb" >> "$WORK/bomb-book"
start_book "$WORK/bomb-book"
box=$(wait_for_window "$APP_TITLE")
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$VIEWER_PID/status")
text=$(message_box_text "$box")
grep -qF "Unable to read archive file list." <<<"$text" || fail "message box said: $text"
[ "$peak" -lt $((1024 * 1024)) ] || fail "the viewer's memory peaked at ${peak} kB"
echo "viewer peak while refusing: ${peak} kB"
[ -z "$(find "$PRIVATE_TMP" -mindepth 2)" ] || fail "something was unpacked: $(find "$PRIVATE_TMP" -mindepth 2)"
focus "$box"
xdotool key Return
w=$(wait_for_window "Click Book")
focus "$w"
xdotool key Escape
wait_for_exit 30
# The spool file of a refused archive stays, as after any failed start-up (the next
# start sweeps it); nothing else does.
[ -z "$(find "$PRIVATE_TMP" -mindepth 1 ! -name 'tf*.zlb')" ] || fail "left behind: $(find "$PRIVATE_TMP" -mindepth 1)"
echo "PASS: a registry bomb is refused within bounded memory"
