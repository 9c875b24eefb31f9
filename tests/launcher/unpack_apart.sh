#!/usr/bin/env bash
# The runtime is unpacked by a process of the launcher's own, which reports back
# and ends. The book runs when that process did its work, and none of it stays
# behind; when it is killed halfway the book says so, ends with status 1 and
# leaves nothing in the cache; where the reader may make no further process (nor
# thread) the launcher unpacks by itself and the book runs.
source "$(dirname "$0")/lib.sh"
make_book

# gone PATTERN: no process whose command line is exactly PATTERN, within 10 seconds.
gone() {
  for _ in $(seq 100); do
    pgrep -f -x -- "$1" > /dev/null || return 0
    sleep 0.1
  done
  fail "still running: $(pgrep -a -f -x -- "$1")"
}

unpacked_apart() {
  reader_folder "$WORK/apart"
  start "$WORK/apart/cache" "$BOOK"
  expect_genuine "the first start"
  gone "$BOOK"
  [ "$(ls -A "$WORK/apart/cache/book-viewer")" = "$RUNTIME_NAME" ] ||
    fail "the cache holds: $(ls -A "$WORK/apart/cache/book-viewer")"
  diff -r "$WORK/runtime" "$WORK/apart/cache/book-viewer/$RUNTIME_NAME" > /dev/null || fail "the runtime differs from the book's"
}

killed_halfway() {
  reader_folder "$WORK/killed"
  local fifo="$WORK/killed/pause" said pid status
  mkfifo "$fifo"
  chown "$READER_UID:$READER_GID" "$fifo"
  env XDG_CACHE_HOME="$WORK/killed/cache" BOOK_LAUNCHER_TEST_UNPACK_PAUSE="$fifo" "${READER_PREFIX[@]}" "$BOOK" \
    > "$WORK/killed/out" 2>&1 &
  local book=$!
  IFS= read -r -t 60 said < "$fifo" || fail "the unpacking process never paused"
  [[ "$said" == "unpacking "[0-9]* ]] || fail "paused at: $said"
  pid="${said#unpacking }"
  [ "$pid" != "$book" ] || fail "the launcher itself unpacks"
  kill -KILL "$pid"
  wait "$book" && status=0 || status=$?
  STATUS=$status OUT="$(cat "$WORK/killed/out")"
  expect_refused "a killed unpacking" "the runtime's unpacking ended before it was done"
  [ -z "$(ls -A "$WORK/killed/cache/book-viewer")" ] ||
    fail "left in the cache: $(ls -A "$WORK/killed/cache/book-viewer")"
}

# One process in all for the reader: the launcher's own. As root the book is
# started as a user of this row's own, whom no other test's processes count for.
no_process_to_spare() {
  local prefix=("${READER_PREFIX[@]}") uid="$READER_UID"
  if [ "$(id -u)" -eq 0 ]; then
    uid=48612
    prefix=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all --)
  fi
  mkdir -p "$WORK/lone"
  chown "$uid:$uid" "$WORK/lone"
  set +e
  OUT=$(env XDG_CACHE_HOME="$WORK/lone/cache" prlimit --nproc=1 "${prefix[@]}" "$BOOK" 2>&1)
  STATUS=$?
  set -e
  expect_genuine "with no process to spare"
  diff -r "$WORK/runtime" "$WORK/lone/cache/book-viewer/$RUNTIME_NAME" > /dev/null || fail "the runtime differs from the book's"
}

row "unpacked by a process of its own" unpacked_apart
row "the unpacking process killed halfway" killed_halfway
row "no process to spare" no_process_to_spare
finish "unpacking apart"
