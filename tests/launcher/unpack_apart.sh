#!/usr/bin/env bash
# The runtime is unpacked by a process of the launcher's own, which reports back
# and ends. The book runs when that process did its work, and none of it stays
# behind; when it is killed halfway the book says so, ends with status 1 and
# leaves nothing in the cache; when the launcher is killed while it waits, the
# unpacking stops instead of writing the runtime for nobody; where the reader may
# make no further process (nor thread), or the launcher's middle process cannot
# make the unpacker, the launcher unpacks by itself, whether or not it was
# started with SIGCHLD ignored.
source "$(dirname "$0")/lib.sh"
make_book

# ends COMMAND...: the command fails within 10 seconds (what it looks for is gone).
ends() {
  for _ in $(seq 100); do
    "$@" > /dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}

# start_paused FOLDER: starts the book as the reader with its cache in FOLDER and
# its unpacker paused; $PAUSED_BOOK is the book's process, $UNPACKER the unpacker's.
start_paused() {
  reader_folder "$1"
  local fifo="$1/pause" said
  mkfifo "$fifo"
  chown "$READER_UID:$READER_GID" "$fifo"
  env XDG_CACHE_HOME="$1/cache" BOOK_LAUNCHER_TEST_UNPACK_PAUSE="$fifo" "${READER_PREFIX[@]}" "$BOOK" > "$1/out" 2>&1 &
  PAUSED_BOOK=$!
  IFS= read -r -t 60 said < "$fifo" || fail "the unpacking process never paused"
  [[ "$said" == "unpacking "[0-9]* ]] || fail "paused at: $said"
  UNPACKER="${said#unpacking }"
  [ "$UNPACKER" != "$PAUSED_BOOK" ] || fail "the launcher itself unpacks"
}

unpacked_apart() {
  reader_folder "$WORK/apart"
  start "$WORK/apart/cache" "$BOOK"
  expect_genuine "the first start"
  ends pgrep -f -x -- "$BOOK" || fail "still running: $(pgrep -a -f -x -- "$BOOK")"
  [ "$(ls -A "$WORK/apart/cache/book-viewer")" = "$RUNTIME_NAME" ] ||
    fail "the cache holds: $(ls -A "$WORK/apart/cache/book-viewer")"
  diff -r "$WORK/runtime" "$WORK/apart/cache/book-viewer/$RUNTIME_NAME" > /dev/null || fail "the runtime differs from the book's"
}

killed_halfway() {
  local status
  start_paused "$WORK/killed"
  kill -KILL "$UNPACKER"
  wait "$PAUSED_BOOK" && status=0 || status=$?
  STATUS=$status OUT="$(cat "$WORK/killed/out")"
  expect_refused "a killed unpacking" "the runtime's unpacking ended before it was done"
  [ -z "$(ls -A "$WORK/killed/cache/book-viewer")" ] ||
    fail "left in the cache: $(ls -A "$WORK/killed/cache/book-viewer")"
}

# The launcher started with at most PROCESSES processes for the reader (1: only
# its own; 2: its middle process, but no unpacker) and SIGCHLD as given. As root
# the book is started as a user of this row's own, whom no other test's processes
# count for.
few_processes() {
  local processes="$1" chld="$2" prefix=("${READER_PREFIX[@]}") uid="$READER_UID" folder="$WORK/few-$1-$2"
  if [ "$(id -u)" -eq 0 ]; then
    uid=48612
    prefix=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all --)
  fi
  mkdir -p "$folder"
  chown "$uid:$uid" "$folder"
  # The unpacker of the row before may still be on its way out.
  if [ "$uid" = 48612 ]; then
    ends pgrep -u "$uid" || fail "processes of $uid stay: $(pgrep -a -u "$uid")"
  fi
  local limit=()
  [ "$processes" = any ] || limit=(prlimit --nproc="$processes")
  set +e
  OUT=$(env XDG_CACHE_HOME="$folder/cache" "--$chld-signal=CHLD" "${limit[@]}" "${prefix[@]}" "$BOOK" 2>&1)
  STATUS=$?
  set -e
  expect_genuine "with $processes processes and SIGCHLD $chld"
  diff -r "$WORK/runtime" "$folder/cache/book-viewer/$RUNTIME_NAME" > /dev/null || fail "the runtime differs from the book's"
}

launcher_killed() {
  start_paused "$WORK/orphan"
  kill -KILL "$PAUSED_BOOK"
  wait "$PAUSED_BOOK" 2>/dev/null || true
  printf x > "$WORK/orphan/pause"
  ends kill -0 "$UNPACKER" || fail "the unpacking goes on without its launcher"
  local written
  written="$(find "$WORK/orphan/cache/book-viewer" -type f)"
  [ -z "$written" ] || fail "unpacked for nobody: $written"
}

row "unpacked by a process of its own" unpacked_apart
row "the unpacking process killed halfway" killed_halfway
row "the launcher killed while it waits" launcher_killed
# Each row: how many processes the reader may have, and SIGCHLD's handling.
rows=(
  "any default"
  "any ignore"
  "1   default"
  "2   default"
  "2   ignore"
)
for line in "${rows[@]}"; do
  read -r processes chld <<<"$line"
  row "$processes processes, SIGCHLD $chld" few_processes "$processes" "$chld"
done
finish "unpacking apart"
