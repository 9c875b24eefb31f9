#!/usr/bin/env bash
# Many starts of a small book on a busy machine (half as many busy processes
# again as there are cores): every start shows its page; none ends early, none
# fails to end on SIGTERM. Run as root, every other start runs as root with the
# engine's sandbox off, the rest as the reader. Starts are begun for at most
# BUDGET seconds, so a slow machine makes fewer of them rather than failing.
# With "resets", the starts come one after the other on an X server that resets
# each time its last client leaves: every book that closes resets it, just as
# the next one connects.
#   busy_starts.sh BIN_DIR [STARTS] [resets]
source "$(dirname "$0")/lib.sh"

STARTS="${2:-300}"
SERVER="${3:-}"
STARTERS=3
BUDGET=200
[ "$SERVER" = resets ] && STARTERS=1
PAGE="Click Book - First page"

LOAD_PIDS=()
stop_load() {
  local p
  for p in "${LOAD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  LOAD_PIDS=()
}
trap 'stop_load; cleanup' EXIT

start_x $SERVER
make_click_book
chmod a+rx "$WORK/book"
mkdir -m 0700 "$WORK/runtime-root"

# starter ID MODE COUNT: COUNT starts one after the other, as root or as the
# reader, or ("both") each in turn; a start that goes wrong is written to
# $WORK/failures, each one that went right to $WORK/done-ID.
starter() {
  local id="$1" starts_as="$2" count="$3" n pid log w shown deadline status mode
  local -a prefix
  for ((n = 0; n < count && SECONDS < END; n++)); do
    mode="$starts_as"
    [ "$mode" = both ] && { [ $((n % 2)) -eq 0 ] && mode=root || mode=reader; }
    prefix=("${READER_PREFIX[@]}")
    # Root's session folder is root's own (the reader's is not root's to use).
    [ "$mode" = root ] && prefix=(env XDG_RUNTIME_DIR="$WORK/runtime-root")
    log="$WORK/start-$id.log"
    "${prefix[@]}" "$WORK/book" >"$log" 2>&1 &
    pid=$!
    shown=""
    deadline=$((SECONDS + 120))
    while [ -z "$shown" ]; do
      for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true); do
        [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$PAGE" ] && shown="$w"
      done
      [ -n "$shown" ] && break
      if ! kill -0 "$pid" 2>/dev/null; then
        set +e; wait "$pid"; status=$?; set -e
        echo "start $n of starter $id ($mode) ended without its page, status $status: $(cat "$log")" >>"$WORK/failures"
        return 0
      fi
      if [ $SECONDS -ge $deadline ]; then
        kill -KILL "$pid" 2>/dev/null || true
        echo "start $n of starter $id ($mode) showed no page within 120 s: $(cat "$log")" >>"$WORK/failures"
        return 0
      fi
      sleep 0.1
    done
    kill -TERM "$pid"
    set +e; wait "$pid"; status=$?; set -e
    if [ "$status" -ne 0 ]; then
      echo "start $n of starter $id ($mode) ended with status $status after SIGTERM: $(cat "$log")" >>"$WORK/failures"
      return 0
    fi
    echo >>"$WORK/done-$id"
  done
}

for _ in $(seq $(( $(nproc) * 3 / 2 ))); do
  ( while :; do :; done ) &
  LOAD_PIDS+=($!)
done

BEGIN=$SECONDS
END=$((SECONDS + BUDGET))
STARTER_PIDS=()
for id in $(seq "$STARTERS"); do
  mode=reader
  [ "$(id -u)" -eq 0 ] && [ $((id % 2)) -eq 1 ] && mode=root
  [ "$(id -u)" -eq 0 ] && [ "$STARTERS" -eq 1 ] && mode=both
  starter "$id" "$mode" $(( (STARTS + STARTERS - 1) / STARTERS )) &
  STARTER_PIDS+=($!)
done
for p in "${STARTER_PIDS[@]}"; do wait "$p"; done
stop_load

made=$(cat "$WORK"/done-* 2>/dev/null | wc -l)
[ ! -s "$WORK/failures" ] || fail "$(cat "$WORK/failures") ($made starts showed their page)"
[ "$made" -gt 0 ] || fail "no start was made"
left="$(find "$TMPDIR" -mindepth 1 ! -path "$TMPDIR/book-viewer-*" 2>/dev/null || true)"
left+="$(find "$TMPDIR"/book-viewer-* -mindepth 1 2>/dev/null || true)"
[ -z "$left" ] || fail "left behind in the temporary folder: $left ($made starts)"
echo "PASS: $made starts under load showed their page, in $((SECONDS - BEGIN)) s"
