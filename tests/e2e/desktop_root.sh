#!/usr/bin/env bash
# desktop_root.sh SUITE: makes (once) and prints the path of a Debian root of exactly
# what the portable runtime leaves to the reader's desktop: minbase and the packages
# of launcher/host-packages.txt, without their recommendations. The roots are kept
# in $BOOK_MINIMAL_ROOT_CACHE (default /var/cache/book-viewer-tests) so later runs
# only look at them. The mirror is the one this machine's apt sources name for its
# own suite (the same archive serves the older and the newer suites).
# Exit status 77 with the reason on stderr when the suite cannot be fetched.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
SUITE="${1:?suite}"
CACHE="${BOOK_MINIMAL_ROOT_CACHE:-/var/cache/book-viewer-tests}"
ROOT="$CACHE/$SUITE-desktop"
# The package set of the host part, from the list the runtime is built against.
PACKAGES="$(awk '!/^#/ && NF { print $1 }' "$here/../../launcher/host-packages.txt" | tr '\n' ' ')"
skip() { echo "$*" >&2; exit 77; }

mkdir -p "$CACHE"
exec 8>"$CACHE/.lock-$SUITE-desktop"
flock 8
if [ -f "$ROOT/.complete" ] && [ "$(cat "$ROOT/.complete")" = "$PACKAGES" ]; then
  echo "$ROOT"; exit 0
fi
source "$here/../../scripts/apt_mirror.sh"
. /etc/os-release
# The first mirror this machine uses for its own suite serves every suite.
mirror="$(apt_mirror "${VERSION_CODENAME:?}" 2>/dev/null | head -1)"
[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
rm -rf "$ROOT.new"
log="$CACHE/$SUITE-desktop.log"
debootstrap --variant=minbase "$SUITE" "$ROOT.new" "$mirror" >"$log" 2>&1 ||
  { rm -rf "$ROOT.new"; skip "debootstrap could not make a $SUITE root from $mirror (see $log)"; }
cp /etc/resolv.conf "$ROOT.new/etc/resolv.conf" 2>/dev/null || true
# shellcheck disable=SC2086
chroot "$ROOT.new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  sh -c "apt-get install -y -q --no-install-recommends $PACKAGES && apt-get clean" >>"$log" 2>&1 ||
  { rm -rf "$ROOT.new"; skip "cannot install the desktop packages in the $SUITE root (see $log)"; }
rm -rf "$ROOT"
mv "$ROOT.new" "$ROOT"
echo "$PACKAGES" > "$ROOT/.complete"
echo "$ROOT"
