#!/usr/bin/env bash
# Two first starts of one runtime: each writes the interpreter field of the
# runtime's two programs, and a program that one start holds open for writing
# cannot be started by another (the kernel refuses it as a busy text file). The
# first start is stopped at the launcher's pause point while it holds the viewer
# open for writing, the second is started then and runs until it has started its
# viewer or waits for the first; then the first is let go. Both must run the
# book's own runtime.
source "$(dirname "$0")/lib.sh"
# Programs with an interpreter field the launcher writes, as in a real runtime.
extra_runtime_files() {
  cp "$1/book-viewer" "$1/QtWebEngineProcess"
  local room
  room="/$(printf '%*s' 2000 '' | tr ' ' x)"
  patchelf --set-interpreter "$room" "$1/book-viewer"
  patchelf --set-interpreter "$room" "$1/QtWebEngineProcess"
  printf 'interpreter\t/lib64/ld-linux-x86-64.so.2\n' > "$1/c-runtime.txt"
}
command -v patchelf >/dev/null || fail "patchelf is not installed"
make_book

CACHE="$WORK/cache"
reader_folder "$CACHE"
# The first start unpacks the runtime and stops in the write of its first field;
# the second finds the runtime complete there and the fields not yet written.
FIFO="$WORK/pause"
mkfifo "$FIFO"
chown "$READER_UID:$READER_GID" "$FIFO"

env XDG_CACHE_HOME="$CACHE" BOOK_LAUNCHER_TEST_PAUSE="$FIFO" "${READER_PREFIX[@]}" "$BOOK" > "$WORK/first.out" 2>&1 &
first=$!
IFS= read -r said < "$FIFO"
[ "$said" = "writing book-viewer" ] || fail "the first start paused at: $said"

env XDG_CACHE_HOME="$CACHE" "${READER_PREFIX[@]}" "$BOOK" > "$WORK/second.out" 2>&1 &
second=$!
# The second start either ends (it did not wait) or waits for the runtime folder's lock.
for _ in $(seq 600); do
  kill -0 "$second" 2>/dev/null || break
  grep -Eq -- "-> FLOCK +ADVISORY +WRITE +$second " /proc/locks && break
  sleep 0.1
done
kill -0 "$second" 2>/dev/null && ! grep -Eq -- "-> FLOCK +ADVISORY +WRITE +$second " /proc/locks &&
  fail "the second start neither ended nor waited"

# Let the first go on, through every further pause it makes. The answer to the
# first pause comes from the same loop, before it reads: a reader of the fifo
# opened beside the first start's own would take that answer for a pause.
( printf x > "$FIFO"; while IFS= read -r said < "$FIFO"; do echo "$said" >> "$WORK/pauses"; printf x > "$FIFO"; done ) &
server=$!
wait "$first" && first_status=0 || first_status=$?
wait "$second" && second_status=0 || second_status=$?
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true

for which in first second; do
  OUT="$(cat "$WORK/$which.out")"
  STATUS="${which}_status"; STATUS="${!STATUS}"
  expect_genuine "the $which start"
done
[ "$(readlink "$CACHE/book-viewer/$RUNTIME_NAME/ld")" = /lib64/ld-linux-x86-64.so.2 ] || fail "the loader link is $(readlink "$CACHE/book-viewer/$RUNTIME_NAME/ld")"
echo "PASS: interpreter race"
