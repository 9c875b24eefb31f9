#!/usr/bin/env bash
# The set-up commands wait for a busy package manager instead of failing: while
# another process holds one of apt's or dpkg's locks (as apt and dpkg hold them,
# with fcntl), apt_get says whom it waits for and goes on once the lock is free.
# The apt-get run installs nothing: base-files, which every system has, without
# an upgrade. Needs root (the locks are root's) and apt-get; skipped otherwise.
#   apt_lock_wait.sh SOURCE_DIR
set -euo pipefail
SOURCE="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to hold the package manager's locks"; exit 77; }
command -v apt-get >/dev/null || { echo "SKIP: no apt-get here"; exit 77; }
source "$SOURCE/scripts/common.sh"
WORK="$(mktemp -d)"
HOLDER=""
trap '[ -z "$HOLDER" ] || kill "$HOLDER" 2>/dev/null || true; rm -rf "$WORK"' EXIT

# hold LOCK SECONDS: takes LOCK as apt does (a POSIX write lock, waiting for it),
# says "locked" in $WORK/held once it has it, and lets go after SECONDS.
hold() {
  rm -f "$WORK/held" "$WORK/released"
  perl -e '
    use Fcntl;
    open(my $fh, "+<", $ARGV[0]) or die "cannot open $ARGV[0]: $!\n";
    fcntl($fh, F_SETLKW, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0)) or die "cannot lock: $!\n";
    open(my $note, ">", $ARGV[2]) or die; print $note "locked\n"; close $note;
    sleep $ARGV[1];' "$1" "$2" "$WORK/held" &
  HOLDER=$!
  for _ in $(seq 600); do [ -s "$WORK/held" ] && return 0; sleep 0.1; done
  fail "could not take $1"
}

for lock in /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock; do
  [ -e "$lock" ] || continue
  hold "$lock" 3
  holder=$HOLDER
  set +e
  apt_get install -y -qq --no-upgrade base-files >"$WORK/out.txt" 2>&1
  status=$?
  set -e
  # apt_get ended only after the holder had let go.
  held_on=0
  kill -0 "$holder" 2>/dev/null && held_on=1
  wait "$holder" || true
  HOLDER=""
  [ "$status" -eq 0 ] || fail "apt_get with $lock held ended with $status: $(cat "$WORK/out.txt")"
  [ "$held_on" -eq 0 ] || fail "apt_get ended while $lock was still held: $(cat "$WORK/out.txt")"
  grep -qxF "waiting for perl (process $holder) to let go of $lock (at most ${APT_LOCK_WAIT}s in all)..." \
    "$WORK/out.txt" || fail "apt_get said: $(cat "$WORK/out.txt")"
done

# Nobody holds a lock: nothing is said.
apt_get install -y -qq --no-upgrade base-files >"$WORK/out.txt" 2>&1
! grep -q "^waiting for" "$WORK/out.txt" || fail "apt_get waited for nobody: $(cat "$WORK/out.txt")"
echo "PASS: set-up waits for the package manager"
