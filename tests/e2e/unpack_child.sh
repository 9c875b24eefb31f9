#!/usr/bin/env bash
# The book is unpacked by a child process that the viewer forks while it still
# has one thread: the first process or thread its main thread makes is that
# child (a fork, no thread), and it is gone once the page is shown. Should a
# thread ever come first, the viewer unpacks on threads of its own and its
# start slows down with nothing else to show for it.
source "$(dirname "$0")/lib.sh"
start_x
make_click_book
cp "$WORK/book" "$WORK/traced"
chmod a+rx "$WORK/traced"
: > "$WORK/clones"
[ "$(id -u)" -ne 0 ] || chown "$READER_UID" "$WORK/clones"
# The main thread alone is traced (no -f): what it forks and starts, not the
# browser engine's own processes.
"${READER_PREFIX[@]}" strace -qq -e trace=clone,clone3,fork,vfork -o "$WORK/clones" "$WORK/traced" >"$WORK/viewer.log" 2>&1 &
STRACE_PID=$!
for _ in $(seq 100); do
  VIEWER_PID=$(pgrep -P "$STRACE_PID" | head -n 1 || true)
  [ -n "$VIEWER_PID" ] && break
  sleep 0.05
done
[ -n "$VIEWER_PID" ] || fail "the traced viewer did not start"

w=$(wait_for_window "Click Book - First page")
first=$(head -n 1 "$WORK/clones")
case "$first" in
  *CLONE_THREAD*|"") fail "the viewer's first clone is not a fork: ${first:-none}" ;;
esac
child=$(sed -n 's/.*= \([0-9][0-9]*\)$/\1/p' <<<"$first")
[ -n "$child" ] || fail "no child pid in: $first"
# The child ends (and is reaped) once it has reported: the page is shown from
# its report, its end follows within moments.
ours() { [ -e "/proc/$child" ] && [ "$(awk '{print $4}' "/proc/$child/stat" 2>/dev/null)" = "$VIEWER_PID" ]; }
for _ in $(seq 100); do ours || break; sleep 0.1; done
! ours || fail "the unpacking child $child still runs: $(cat "/proc/$child/stat" 2>/dev/null)"
unpack=$(find "$PRIVATE_TMP" -mindepth 1 -maxdepth 1 -type d -name 'td*')
cmp "$unpack/pages/second.html" "$WORK/src/pages/second.html" || fail "second.html differs"

focus "$w"
xdotool key Escape
deadline=$((SECONDS + 30))
while kill -0 "$VIEWER_PID" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || fail "viewer still running after 30s"
  sleep 0.2
done
VIEWER_PID=""
# strace ends with the status of what it ran.
status=0
wait "$STRACE_PID" || status=$?
[ "$status" -eq 0 ] || fail "viewer exit status $status"
assert_temp_clean
echo "PASS: unpacked by a child forked before the first thread"
