#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 root (debootstrap, minbase)
# with apt, the way a user would, and checks that what it installed works there:
# book-binder binds the sample book with the installed viewer, the book verifies,
# and on a private X server the book's window comes up with its caption. Needs
# root and the network to Debian's mirror; takes some minutes, so it is no test
# of the suite.
#
#   packaging/check_fresh_root.sh BUILD_DIR [ROOT]
#   ROOT: a folder for the Debian root (default: a new one under /var/tmp, removed
#   at the end); a ROOT that holds a root already is used as it is.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
ROOT_ARG="${2:-}"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot)"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
ensure_packages debootstrap xvfb xdotool

ROOT="${ROOT_ARG:-$(mktemp -d /var/tmp/book-fresh-root-XXXXXX)}"
XVFB_PID=""
# Whether a process still runs inside the root (the engine's helpers end a little
# after the book).
busy() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ] && return 0
  done
  return 1
}
cleanup() {
  for _ in $(seq 100); do busy || break; sleep 0.1; done
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  mountpoint -q "$ROOT/tmp/.X11-unix" && umount -l "$ROOT/tmp/.X11-unix"
  mountpoint -q "$ROOT/proc" && umount -l "$ROOT/proc"
  [ -z "$ROOT_ARG" ] && rm -rf "$ROOT"
  return 0
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/apt_mirror.sh"
if [ ! -x "$ROOT/bin/bash" ]; then
  . /etc/os-release
  MIRROR="$(apt_mirror "${VERSION_CODENAME:?}" | head -1)"
  [ -n "$MIRROR" ] || fail "no Debian mirror for $VERSION_CODENAME in this machine's apt sources"
  debootstrap --variant=minbase "$VERSION_CODENAME" "$ROOT" "$MIRROR" >/dev/null
fi
PKG="$(mktemp -d)"
cpack --config "$BUILD/CPackConfig.cmake" -B "$PKG" >/dev/null 2>&1
cp "$PKG"/book-viewer_*.deb "$ROOT/tmp/book-viewer.deb"
rm -rf "$PKG"
mount -t proc proc "$ROOT/proc"
chroot "$ROOT" /bin/bash -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall /tmp/book-viewer.deb' >/dev/null 2>&1

in_root() { chroot "$ROOT" /bin/bash -c "$1"; }
[ "$(in_root 'book-binder --version | tail -1')" = "viewer: /usr/lib/book-viewer/book-viewer" ] || fail "--version"
in_root 'cd /tmp && book-binder bind /usr/share/doc/book-viewer/examples/sample-book index.html -o sample -q && book-binder verify sample' \
  | grep -q '^OK ' || fail "bind and verify with the installed programs"
said="$(in_root 'cd /tmp && env -u DISPLAY ./sample 2>&1; echo "status $?"')"
grep -q '^book-viewer: no display; ' <<<"$said" && grep -q '^status 1$' <<<"$said" || fail "without a display: $said"

# On a private X server whose socket the root shares.
mkdir -p "$ROOT/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$ROOT/tmp/.X11-unix"
exec 3> "$ROOT/tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 50); do [ -s "$ROOT/tmp/display" ] && break; sleep 0.1; done
DISPLAY=":$(tr -d '\n' < "$ROOT/tmp/display")"
in_root "cd /tmp && DISPLAY=$DISPLAY XDG_RUNTIME_DIR=/tmp ./sample >/tmp/sample.log 2>&1 & echo \$! > /tmp/sample.pid"
window=""
for _ in $(seq 60); do
  window="$(DISPLAY=$DISPLAY xdotool search --name '^Welcome - Welcome$' 2>/dev/null | head -1 || true)"
  [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || { cat "$ROOT/tmp/sample.log"; fail "the installed book showed no window"; }
# SIGTERM closes the window the normal way; the book ends and cleans up.
pid="$(cat "$ROOT/tmp/sample.pid")"
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "the book did not end on SIGTERM"
echo "PASS: the package installs into a fresh Debian root and its book opens there"
