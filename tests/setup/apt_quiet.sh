#!/usr/bin/env bash
# The set-up commands install through sudo as a newcomer's account has it: sudo
# resets the environment, yet apt and debconf run non-interactively; and what apt
# and dpkg say stays in a log, shown only when they fail, so the terminal gets one
# line a step. apt-get, sudo and dpkg-query are stand-ins here, first on PATH:
# nothing is installed.
#   apt_quiet.sh SOURCE_DIR
set -euo pipefail
SOURCE="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$WORK/bin" "$WORK/tmp"
# sudo as Debian sets it up: env_reset keeps next to nothing of the caller's environment.
cat > "$WORK/bin/sudo" <<SH
#!/bin/sh
exec env -i PATH="$WORK/bin:/usr/bin:/bin" "\$@"
SH
# apt-get: notes how it was run, chatters as apt and dpkg do, fails "install"
# when asked to.
cat > "$WORK/bin/apt-get" <<SH
#!/bin/sh
for a; do case "\$a" in update|install) verb="\$a" ;; esac; done
echo "\$verb DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-unset}" >> "$WORK/apt-runs"
for i in 1 2 3 4 5 6 7 8 9 10; do
  echo "Selecting previously unselected package pkg\$i."
  echo "debconf: unable to initialize frontend: Dialog" >&2
done
[ "\$verb" = install ] && [ -e "$WORK/fail-install" ] && { echo "E: Unable to locate package fakepkg" >&2; exit 100; }
exit 0
SH
# dpkg-query: nothing is installed.
printf '#!/bin/sh\nexit 1\n' > "$WORK/bin/dpkg-query"
chmod 0755 "$WORK/bin/"*
export PATH="$WORK/bin:$PATH" TMPDIR="$WORK/tmp"
unset DEBIAN_FRONTEND

source "$SOURCE/scripts/common.sh"
# The stand-in apt-get takes no lock, so whoever holds the real ones (another
# test, an upgrade) is none of its business.
apt_lock_holders() { :; }
# An ordinary user's account, so that apt_get goes through sudo.
id() { if [ "${1:-}" = -u ]; then echo 1000; else command id "$@"; fi; }

set +e
out="$(ensure_packages fakepkg 2>&1)"
status=$?
set -e
[ "$status" -eq 0 ] || fail "ensure_packages ended with $status: $out"
[ "$(cat "$WORK/apt-runs")" = "$(printf 'update DEBIAN_FRONTEND=noninteractive\ninstall DEBIAN_FRONTEND=noninteractive')" ] ||
  fail "apt-get ran as: $(cat "$WORK/apt-runs")"
[ "$(printf '%s\n' "$out" | wc -l)" -le 4 ] || fail "more than a line a step: $out"
! grep -q "Selecting\|debconf" <<<"$out" || fail "apt's own lines reached the terminal: $out"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "the log stayed: $(ls -A "$WORK/tmp")"

# A failure shows what apt said, and where all of it is.
touch "$WORK/fail-install"
set +e
out="$(ensure_packages fakepkg 2>&1)"
status=$?
set -e
[ "$status" -eq 100 ] || fail "a failed install ended with $status: $out"
grep -q "E: Unable to locate package fakepkg" <<<"$out" || fail "the failure's reason was not shown: $out"
log="$(ls "$WORK"/tmp/book-viewer-apt.*)"
grep -qF "all it said is in $log" <<<"$out" || fail "the log was not named: $out"
echo "PASS: apt runs non-interactively through sudo and says one line a step"
