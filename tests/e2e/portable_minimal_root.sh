#!/usr/bin/env bash
# A portable book on a machine with no Qt at all: a Debian minbase root holding only
# what the runtime leaves to the host, entered with chroot. The book shows its page
# as an ordinary user with the engine's sandbox on, closes on Escape and leaves no
# unpack folder; a second start uses the runtime the first one unpacked.
#
# The root is made once with debootstrap (the mirror is the one this machine's own
# apt sources name) and kept in $BOOK_MINIMAL_ROOT_CACHE (default
# /var/cache/book-viewer-tests), outside any clone, so later runs only check it.
# Exit 77 (skipped) with the reason when the root cannot be made or entered.
source "$(dirname "$0")/lib.sh"
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "making and entering the minimal root needs root"
for tool in debootstrap chroot unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
HOST_LIST="$BIN_DIR/book-runtime-host-libraries.txt"
[ -f "$BIN_DIR/book-runtime.pack" ] && [ -f "$HOST_LIST" ] || fail "no runtime in $BIN_DIR (build book-runtime)"

CACHE="${BOOK_MINIMAL_ROOT_CACHE:-/var/cache/book-viewer-tests}"
. /etc/os-release
SUITE="${VERSION_CODENAME:?}"
ROOT="$CACHE/$SUITE-minbase"
mkdir -p "$CACHE"

source "$(dirname "$0")/../../scripts/apt_mirror.sh"

# The host's packages behind the libraries the runtime leaves to the host, plus
# the X keyboard data that goes with X11 (the engine reads it from its fixed place).
host_packages() {
  local lib path
  while read -r lib; do
    for path in /lib/x86_64-linux-gnu/"$lib" /usr/lib/x86_64-linux-gnu/"$lib" /lib64/"$lib" "$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ { print $NF; exit }')"; do
      [ -e "$path" ] || continue
      dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 && break
      dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1 && break
    done
  done < "$HOST_LIST"
  echo xkb-data
}

prepare_root() {
  local wanted
  wanted="$(host_packages | sort -u | tr '\n' ' ')"
  if [ ! -f "$ROOT/.complete" ]; then
    local mirror
    mirror="$(apt_mirror "$SUITE" 2>/dev/null | head -1 || true)"
    [ -n "$mirror" ] || skip "no Debian mirror for $SUITE in this machine's apt sources"
    rm -rf "$ROOT.new"
    echo "making the minimal root in $ROOT from $mirror (once)"
    debootstrap --variant=minbase "$SUITE" "$ROOT.new" "$mirror" > "$CACHE/debootstrap.log" 2>&1 ||
      { rm -rf "$ROOT.new"; skip "debootstrap could not make a $SUITE root from $mirror (see $CACHE/debootstrap.log)"; }
    rm -rf "$ROOT"
    mv "$ROOT.new" "$ROOT"
    touch "$ROOT/.complete"
  fi
  if [ "$(cat "$ROOT/.host-packages" 2>/dev/null)" != "$wanted" ]; then
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    # shellcheck disable=SC2086
    chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $wanted && apt-get clean" \
      > "$CACHE/apt.log" 2>&1 || skip "cannot install the host libraries in the root (see $CACHE/apt.log)"
    echo "$wanted" > "$ROOT/.host-packages"
  fi
  # No Qt in there, whatever happened before.
  [ -z "$(find "$ROOT/usr/lib" -name 'libQt6*' -print -quit)" ] || fail "the minimal root holds Qt libraries"
}

# One at a time: the root is shared by every run on this machine.
exec 9>"$CACHE/.lock"
flock 9
prepare_root

start_x
mkdir -p "$WORK/src"
cp -r "$(dirname "$0")/../../examples/sample-book/." "$WORK/src/"
"$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title "Portable" --portable >/dev/null
chmod a+rx "$WORK/book"
mkdir -p "$ROOT$WORK" "$ROOT/tmp/.X11-unix"
trap 'cleanup; rmdir "$ROOT$WORK" 2>/dev/null || true' EXIT

# enter_root: starts the book as the reader inside the root, as $VIEWER_PID. The
# root becomes the root of a mount namespace of its own before the chroot, as on a
# real system, so the engine can make its sandbox's namespaces in there.
start_in_root() {
  unshare --mount --propagation private bash -c '
    set -e
    root="$1"; work="$2"; shift 2
    mount --rbind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
    mount --bind "$work" "$root$work"
    cd "$root"
    mount --move . /
    exec chroot . "$@"' bash "$ROOT" "$WORK" \
    /usr/bin/env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$HOME" TMPDIR="$TMPDIR" \
      XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=xcb QTWEBENGINE_CHROMIUM_FLAGS="$QTWEBENGINE_CHROMIUM_FLAGS" \
      setpriv --reuid="$READER_UID" --regid="$READER_GID" --clear-groups --inh-caps=-all -- "$WORK/book" \
    >"$WORK/viewer.log" 2>&1 &
  VIEWER_PID=$!
}

RUNTIMES="$HOME/.cache/book-viewer"
for round in first second; do
  start_in_root
  w=$(wait_for_window "Portable - Welcome" 90)
  # The engine's sandbox is on: its zygote runs in a user namespace of its own.
  own_ns="$(readlink "/proc/$VIEWER_PID/ns/user")"
  sandboxed=""
  for p in $(pgrep -u "$READER_UID" -f QtWebEngineProcess); do
    if tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -q -- '--type=zygote' &&
       [ "$(readlink "/proc/$p/ns/user" 2>/dev/null)" != "$own_ns" ]; then
      sandboxed=1
    fi
  done
  [ -n "$sandboxed" ] || fail "no sandboxed engine process in the root ($round start)"
  runtime="$(find "$RUNTIMES" -mindepth 1 -maxdepth 1)"
  [ "$(echo "$runtime" | wc -l)" -eq 1 ] && [ -x "$runtime/book-viewer" ] ||
    fail "the cache holds, after the $round start: $(ls -a "$RUNTIMES")"
  [ "$round" = first ] && stamp="$(stat -c %i "$runtime")"
  [ "$(stat -c %i "$runtime")" = "$stamp" ] || fail "the second start unpacked the runtime again"
  focus "$w"
  xdotool key Escape
  wait_for_exit 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "viewer exit status $EXIT_STATUS ($round start)"
  assert_temp_clean
done
echo "PASS: portable book in a minimal $SUITE root"
