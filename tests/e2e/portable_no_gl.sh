#!/usr/bin/env bash
# portable_no_gl.sh BIN_DIR PACKAGE: a portable book on a Debian 12 desktop that
# lacks one part of its GL, as readers' machines do: no DRI driver
# (libgl1-mesa-dri) or no GLX vendor library (libglx-mesa0). The root is a copy of
# the one tests/e2e/desktop_root.sh makes, less PACKAGE (made once and kept beside
# it); the reader is an ordinary user with the engine's sandbox on and the GPU path
# as the reader has it (nothing turns the GPU off). The book shows its page, drawn
# (its background and heading colours are on the screen), closes on Escape with
# exit status 0 and leaves nothing in the temporary folder.
# Exit 77 (skipped) with the reason when the root cannot be made or entered.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pixels.sh"
PACKAGE="${2:?package}"
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "making and entering the root needs root"
for tool in debootstrap chroot unshare xwd; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$BIN_DIR/book-runtime.pack" ] || fail "no runtime in $BIN_DIR (build book-runtime)"
ROOT="$("$(dirname "$0")/desktop_root.sh" bookworm 2>"$WORK/root.err")" || {
  status=$?; [ "$status" -eq 77 ] && skip "$(cat "$WORK/root.err")"; fail "cannot make the bookworm root: $(cat "$WORK/root.err")"; }

# The copy less PACKAGE; the cached root itself stays as it is.
copy="$ROOT-without-$PACKAGE"
(
  flock 9
  if [ ! -f "$copy/.complete" ]; then
    rm -rf "$copy" "$copy.new"
    cp -a "$ROOT" "$copy.new"
    chroot "$copy.new" dpkg --force-depends --purge "$PACKAGE" >"$WORK/dpkg.log" 2>&1 ||
      fail "cannot take $PACKAGE out of the copy: $(cat "$WORK/dpkg.log")"
    mv "$copy.new" "$copy"
    touch "$copy/.complete"
  fi
) 9>"$ROOT.lock-without"
ROOT="$copy"
case "$PACKAGE" in
  libgl1-mesa-dri) gone=usr/lib/x86_64-linux-gnu/dri/swrast_dri.so ;;
  libglx-mesa0) gone=usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0 ;;
  *) gone="" ;;
esac
[ -z "$gone" ] || [ ! -e "$ROOT/$gone" ] || fail "the copy still holds /$gone"

start_x
mkdir -p "$WORK/src"
cp -r "$(dirname "$0")/../../examples/sample-book/." "$WORK/src/"
"$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title "Portable" --size 800x600 --keep-size --portable >/dev/null
chmod a+rx "$WORK/book"
mkdir -p "$ROOT$WORK" "$ROOT/tmp/.X11-unix"
trap 'cleanup; rmdir "$ROOT$WORK" 2>/dev/null || true' EXIT
# The GPU path as a reader has it.
export QTWEBENGINE_CHROMIUM_FLAGS=""

# The reader inside the root, made the root of a mount namespace of its own so the
# engine can make its sandbox's namespaces in there.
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
  /usr/bin/env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$HOME" TMPDIR="$TMPDIR" XDG_CACHE_HOME="$HOME/cache" \
    XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=xcb \
    setpriv --reuid="$READER_UID" --regid="$READER_GID" --clear-groups --inh-caps=-all -- "$WORK/book" \
  >"$WORK/viewer.log" 2>&1 &
VIEWER_PID=$!

w=$(wait_for_window "Portable - Welcome" 120) || fail "no window: $(cat "$WORK/viewer.log")"
wait_for_sample_page "$w"
keep_screenshot "$w" "portable_without_$PACKAGE"
focus "$w"
xdotool key Escape
wait_for_exit 30
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS: $(cat "$WORK/viewer.log")"
assert_temp_clean
echo "PASS: a bookworm desktop without $PACKAGE shows the page"
