#!/usr/bin/env bash
# portable_minimal_root.sh BIN_DIR SUITE [MODE [openbox]]: a portable book on a reader's
# desktop with no Qt at all: a Debian root of SUITE holding minbase and exactly the
# packages of launcher/host-packages.txt (tests/e2e/desktop_root.sh makes it once and
# keeps it), entered with chroot. The book shows its page as an ordinary user with
# the engine's sandbox on and its GPU path as a reader has it (no --disable-gpu), closes on Escape and leaves nothing in the temporary
# folder; a second start unpacks nothing.
#
# With "without": the same root without one package the runtime leaves to the host.
# The book names the missing library and its packages on stderr and to the desktop's
# dialog program (a stand-in zenity that records what it got), exits 1, and
# unpacks nothing: not even the cache folder is made.
# With "broken": that library stands there but is an empty file (in this test's own
# mount namespace only), so the check finds it and the loader cannot load it: the
# book unpacks the runtime, unpacks it anew once, then says what the loader said.
# With "lean": the same root without the packages of libraries a later release
# renames or drops (libxml2, libjpeg62-turbo, libdeflate0, libcups2, liblcms2-2,
# libgraphite2-3), taken away as the "without" one: the runtime carries them, so the
# book opens as on the whole root.
# With "qt": the same root with Debian's own Qt 6 and its engine installed (copied
# from this machine's packages, which build the viewer), and the
# book started with every variable by which Qt finds plugins, its engine program
# and its resources pointing at that Qt: no process of the book (the viewer, and
# every engine process) maps a file of the host's Qt, and each runs the runtime's
# own program.
# With "noexec": the reader's cache (XDG_CACHE_HOME) on a file system mounted
# noexec: the runtime goes to ~/.cache instead, and nothing is unpacked where it
# cannot run.
# With "openbox" behind the mode, the reader's display has that window manager.
# Exit 77 (skipped) with the reason when the root cannot be made or entered.
source "$(dirname "$0")/lib.sh"
SUITE="${2:?suite}"
MODE="${3:-}"
WM="${4:-}"
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "making and entering the root needs root"
for tool in debootstrap chroot unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# A container or chroot may refuse new namespaces: the root is entered in a mount
# namespace of its own, and the engine's sandbox puts its processes in user
# namespaces that the reader makes.
unshare --mount true 2>"$WORK/unshare.err" ||
  skip "this system refuses a mount namespace, in which the root is entered (unshare --mount: $(cat "$WORK/unshare.err"))"
"${READER_PREFIX[@]}" unshare --user true 2>"$WORK/unshare.err" ||
  skip "this system refuses the reader a user namespace, which the engine's sandbox needs (unshare --user: $(cat "$WORK/unshare.err"))"
[ -f "$BIN_DIR/book-runtime.pack" ] || fail "no runtime in $BIN_DIR (build book-runtime)"
ROOT="$("$(dirname "$0")/desktop_root.sh" "$SUITE" 2>"$WORK/root.err")" || {
  status=$?; [ "$status" -eq 77 ] && skip "$(cat "$WORK/root.err")"; fail "cannot make the $SUITE root: $(cat "$WORK/root.err")"; }
# No Qt in there, whatever happened before.
[ -z "$(find "$ROOT/usr/lib" -name 'libQt6*' -print -quit)" ] || fail "the $SUITE root holds Qt libraries"

# The package taken away, and the library of it the runtime needs from the host (a
# display part: the runtime carries everything else).
REMOVED=libxext6 REMOVED_LIBRARY=libXext.so.6 REMOVED_FEDORA=libXext LEAN="" QT=""
LEAN_REMOVED="libxml2 libjpeg62-turbo libdeflate0 libcups2 liblcms2-2 libgraphite2-3"
QT_ENV=()
NOEXEC=""
# root_copy NAME CHANGE: $ROOT-NAME, a copy of the root that CHANGE (a function
# given the new copy's path) has changed, made once under a lock and kept.
root_copy() {
  local copy="$ROOT-$1"
  (
    flock 9
    if [ ! -f "$copy/.complete" ]; then
      rm -rf "$copy" "$copy.new"
      cp -a "$ROOT" "$copy.new"
      "$2" "$copy.new" || { rm -rf "$copy.new"; exit 1; }
      mv "$copy.new" "$copy"
      touch "$copy/.complete"
    fi
  ) 9>"$ROOT.lock-$1"
  echo "$copy"
}
purge() {
  # shellcheck disable=SC2086
  chroot "$1" dpkg --force-depends --purge $PURGED >"$WORK/dpkg.log" 2>&1 ||
    fail "cannot take $PURGED out of the copy: $(cat "$WORK/dpkg.log")"
}
# Debian's Qt 6 and its engine, as this machine (a Debian 12 that builds the
# viewer) has them installed: the files of every package they need that the root
# lacks, copied from here (no network), and the root's loader cache made anew.
install_qt() {
  local want have package file
  want="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
          --no-enhances libqt6webenginewidgets6 libqt6webenginecore6-bin qt6-qpa-plugins 2>/dev/null | grep -v '^[ <]' | sort -u)"
  have="$(chroot "$1" dpkg-query -W -f='${Package}\n' | sed 's/:.*//' | sort -u)"
  for package in $(comm -23 <(echo "$want") <(echo "$have")); do
    # Alternatives of a dependency this machine did not take are not here either.
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || continue
    # Folders first, each at its own mode (dpkg lists a folder before its files).
    dpkg -L "$package" | while IFS= read -r file; do
      if [ -d "$file" ] && [ ! -L "$file" ]; then
        [ -d "$1$file" ] || install -d -m "$(stat -c %a "$file")" "$1$file"
      elif [ -f "$file" ] || [ -L "$file" ]; then
        # One below a folder that is a link elsewhere is there by that other name.
        cp -a --parents "$file" "$1" 2>/dev/null || true
      fi
    done
  done
  chroot "$1" /sbin/ldconfig
}
if [ "$MODE" = qt ]; then
  ROOT="$(root_copy qt6 install_qt)"
  HOST_QT=/usr/lib/x86_64-linux-gnu/qt6
  [ -f "$ROOT/usr/lib/qt6/libexec/QtWebEngineProcess" ] && [ -f "$ROOT$HOST_QT/plugins/platforms/libqxcb.so" ] ||
    fail "the Qt 6 copy of the root has no engine program or xcb plugin"
  QT_ENV=(QT_PLUGIN_PATH="$HOST_QT/plugins" QT_QPA_PLATFORM_PLUGIN_PATH="$HOST_QT/plugins/platforms"
          QTWEBENGINEPROCESS_PATH=/usr/lib/qt6/libexec/QtWebEngineProcess
          QTWEBENGINE_RESOURCES_PATH=/usr/share/qt6/resources
          QTWEBENGINE_LOCALES_PATH=/usr/share/qt6/translations/qtwebengine_locales
          QML2_IMPORT_PATH="$HOST_QT/qml" QML_IMPORT_PATH="$HOST_QT/qml")
  MODE="" QT=1
elif [ "$MODE" = noexec ]; then
  MODE="" NOEXEC=1
elif [ "$MODE" = lean ]; then
  PURGED="$LEAN_REMOVED"
  ROOT="$(root_copy lean purge)"
  for library in libxml2.so.2 libjpeg.so.62 libdeflate.so.0 libcups.so.2 liblcms2.so.2 libgraphite2.so.3; do
    [ -z "$(chroot "$ROOT" /sbin/ldconfig -p | grep -F "$library ")" ] || fail "the lean copy still holds $library"
  done
  MODE="" LEAN=1
elif [ -n "$MODE" ]; then
  grep -q "^$REMOVED_LIBRARY	" "$BIN_DIR/book-runtime-host-libraries.txt" ||
    fail "the runtime no longer needs $REMOVED_LIBRARY from the host: take another package away"
  PURGED="$REMOVED"
  copy="$(root_copy "without-$REMOVED" purge)"
fi
if [ "$MODE" = without ]; then
  ROOT="$copy"
  [ ! -e "$ROOT/usr/lib/x86_64-linux-gnu/$REMOVED_LIBRARY" ] || fail "the copy still holds $REMOVED_LIBRARY"
fi
# The broken library: an empty file mounted over the root's one.
OVER=""
if [ "$MODE" = broken ]; then
  : > "$WORK/empty"
  OVER="$(readlink -f "$ROOT/usr/lib/x86_64-linux-gnu/$REMOVED_LIBRARY")"
  OVER="${OVER#"$ROOT"}"
  [ -f "$ROOT$OVER" ] || fail "the root has no $REMOVED_LIBRARY to break"
fi

start_x
[ -z "$WM" ] || start_wm "$WM"
mkdir -p "$WORK/src"
cp -r "$(dirname "$0")/../../examples/sample-book/." "$WORK/src/"
"$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title "Portable" --portable >/dev/null
chmod a+rx "$WORK/book"
mkdir -p "$ROOT$WORK" "$ROOT/tmp/.X11-unix"
trap 'cleanup; rmdir "$ROOT$WORK" 2>/dev/null || true' EXIT

# The reader's cache, with a ':' in its path: the library path the runtime's programs
# get (the carried C runtime, the libOpenGL fallback) must not split there.
CACHE="$HOME/ca:che"

# start_in_root [PATH]: starts the book as the reader inside the root, as
# $VIEWER_PID. The root becomes the root of a mount namespace of its own before the
# chroot, as on a real system, so the engine can make its sandbox's namespaces in there.
start_in_root() {
  unshare --mount --propagation private bash -c '
    set -e
    root="$1"; work="$2"; over="$3"; noexec="$4"; shift 4
    mount --rbind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
    mount --bind "$work" "$root$work"
    [ -z "$over" ] || mount --bind "$work/empty" "$root$over"
    [ -z "$noexec" ] || { mount --bind "$root$noexec" "$root$noexec"; mount -o remount,bind,noexec "$root$noexec"; }
    cd "$root"
    mount --move . /
    exec chroot . "$@"' bash "$ROOT" "$WORK" "$OVER" "${NOEXEC:+$CACHE}" \
    /usr/bin/env -i PATH="${1:-/usr/bin:/bin}" DISPLAY="$DISPLAY" HOME="$HOME" TMPDIR="$TMPDIR" XDG_CACHE_HOME="$CACHE" \
      XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=xcb "${QT_ENV[@]}" \
      setpriv --reuid="$READER_UID" --regid="$READER_GID" --clear-groups --inh-caps=-all -- "$WORK/book" \
    >"$WORK/viewer.log" 2>&1 &
  VIEWER_PID=$!
}

if [ -n "$MODE" ]; then
  # The desktop's dialog program: records its command line and open descriptors.
  mkdir -p "$WORK/bin" "$WORK/dialog"
  chown "$READER_UID:$READER_GID" "$WORK/dialog"
  cat > "$WORK/bin/zenity" <<SH
#!/bin/sh
printf '%s\n' "\$@" > "$WORK/dialog/args"
exec ls -l /proc/self/fd > "$WORK/dialog/fds"
SH
  chmod a+rx "$WORK/bin/zenity"
  start_in_root "$WORK/bin:/usr/bin:/bin"
  wait_for_exit 120
  [ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS ($MODE $REMOVED): $(cat "$WORK/viewer.log")"
  said=("$REMOVED_LIBRARY" "apt install $REMOVED" "dnf install $REMOVED_FEDORA")
  [ "$MODE" = broken ] && said=("$REMOVED_LIBRARY" "does not load")
  for what in "${said[@]}"; do
    grep -qF "$what" "$WORK/viewer.log" || fail "stderr does not say \"$what\": $(cat "$WORK/viewer.log")"
    grep -qF "$what" "$WORK/dialog/args" || fail "the dialog does not say \"$what\": $(cat "$WORK/dialog/args" 2>/dev/null)"
  done
  # ls itself holds one more, the folder it reads.
  inherited="$(awk '$(NF - 2) ~ /^[0-9]+$/ && $(NF - 2) > 2 && $NF !~ "^/proc/[0-9]+/fd$" { print $(NF - 2), $NF }' "$WORK/dialog/fds")"
  [ -z "$inherited" ] || fail "the dialog inherited descriptors: $inherited"
  if [ "$MODE" = without ]; then
    [ ! -e "$CACHE" ] || fail "the book made $(find "$CACHE")"
  else
    # Unpacked (anew), and nothing half-done left beside it.
    [ "$(ls -A "$CACHE/book-viewer" | wc -l)" -eq 1 ] || fail "the cache holds: $(ls -A "$CACHE/book-viewer")"
  fi
  assert_temp_clean
  echo "PASS: a $SUITE desktop with $REMOVED $MODE gets the message"
  exit 0
fi

# descendants PID: every process below PID (the engine's helpers, its zygote and
# what the zygote forks), not those of another test that runs as the same reader.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do echo "$child"; descendants "$child"; done
}

RUNTIMES="$CACHE/book-viewer"
if [ -n "$NOEXEC" ]; then
  mkdir -p "$CACHE"
  chown "$READER_UID:$READER_GID" "$CACHE"
  RUNTIMES="$HOME/.cache/book-viewer"
fi
for round in first second; do
  start_in_root
  w=$(wait_for_window "Portable - Welcome" 90) || fail "no window ($round start): $(cat "$WORK/viewer.log")"
  # The engine's sandbox is on: its zygote runs in a user namespace of its own.
  own_ns="$(readlink "/proc/$VIEWER_PID/ns/user")"
  sandboxed=""
  helpers="$(descendants "$VIEWER_PID")"
  for p in $helpers; do
    if tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -q -- '--type=zygote' &&
       [ "$(readlink "/proc/$p/ns/user" 2>/dev/null)" != "$own_ns" ]; then
      sandboxed=1
    fi
  done
  [ -n "$sandboxed" ] || fail "no sandboxed engine process in the root ($round start)"
  # Every program of the runtime runs on one C library: the carried one on Debian 11.
  for p in "$VIEWER_PID" $helpers; do
    libc="$(grep -o '/[^ ]*/libc\.so\.6$' "/proc/$p/maps" 2>/dev/null | head -1 || true)"
    [ -n "$libc" ] || continue   # ended meanwhile
    case "$SUITE:$libc" in
      bullseye:*/lib/c/libc.so.6|bookworm:/usr/lib/*|bookworm:/lib/*|trixie:/usr/lib/*|trixie:/lib/*) ;;
      *) fail "$(tr '\0' ' ' < "/proc/$p/cmdline" | cut -c1-80) runs on the C library $libc in the $SUITE root" ;;
    esac
  done
  # Nothing of the host's Qt in any process of the book: the viewer, the zygote,
  # the renderer, the GPU process and the rest each run the runtime's program.
  if [ -n "$QT" ]; then
    [ "$(echo "$helpers" | wc -w)" -ge 3 ] || fail "only these engine processes run: $helpers"
    for p in "$VIEWER_PID" $helpers; do
      exe="$(readlink "/proc/$p/exe" 2>/dev/null)" || continue
      [[ "$exe" == "$RUNTIMES/"* ]] || fail "process $p runs $exe, not the runtime's program"
      host_qt="$(grep -E ' (/usr)?/lib/(x86_64-linux-gnu/)?(libQt6|qt6/)|/usr/share/qt6/' "/proc/$p/maps" 2>/dev/null | awk '{ print $NF }' | sort -u || true)"
      [ -z "$host_qt" ] || fail "$(tr '\0' ' ' < "/proc/$p/cmdline" | cut -c1-60) maps the host's Qt: $host_qt"
    done
  fi
  # The host's GL driver runs (through LLVM, which needs libxml2): on the lean root
  # on the runtime's own copy, since the host has none.
  if [ -n "$LEAN" ]; then
    driver="" xml=""
    for p in "$VIEWER_PID" $helpers; do
      grep -q '/usr/lib/x86_64-linux-gnu/dri/swrast_dri\.so$' "/proc/$p/maps" 2>/dev/null && driver=1
      xml="$xml$(grep -o '/[^ ]*/libxml2\.so\.2[^ ]*$' "/proc/$p/maps" 2>/dev/null | sort -u || true)"
    done
    [ -n "$driver" ] || fail "no process of the book runs the host's GL driver ($round start)"
    [[ "$xml" == *"/lib/fallback/libxml2.so.2/libxml2.so.2"* ]] && [[ "$xml" != *"/usr/lib/"* ]] ||
      fail "libxml2 is mapped from: $xml"
  else
    # Where the host has a fallback's library (and it defines what the runtime takes
    # of it), the host's copy serves: here fontconfig, which reads its configuration.
    fonts=""
    for p in "$VIEWER_PID" $helpers; do
      fonts="$fonts$(grep -o '/[^ ]*/libfontconfig\.so\.1[^ ]*$' "/proc/$p/maps" 2>/dev/null | sort -u || true)"
    done
    [[ "$fonts" == */usr/lib/* ]] && [[ "$fonts" != *"/lib/fallback/"* ]] ||
      fail "fontconfig is mapped from: $fonts"
  fi
  runtime="$(find "$RUNTIMES" -mindepth 1 -maxdepth 1)"
  [ "$(echo "$runtime" | wc -l)" -eq 1 ] && [ -x "$runtime/book-viewer" ] ||
    fail "the cache holds, after the $round start: $(ls -a "$RUNTIMES")"
  [ "$round" = first ] && stamp="$(stat -c %i "$runtime")"
  if [ -n "$NOEXEC" ]; then
    # (Mesa's and Qt's shader caches may stand there: they hold no programs.)
    [ ! -e "$CACHE/book-viewer" ] || fail "the start made, where programs cannot run: $(find "$CACHE/book-viewer")"
  fi
  [ "$(stat -c %i "$runtime")" = "$stamp" ] || fail "the second start unpacked the runtime again"
  focus "$w"
  xdotool key Escape
  wait_for_exit 30
  [ "$EXIT_STATUS" -eq 0 ] || fail "viewer exit status $EXIT_STATUS ($round start): $(cat "$WORK/viewer.log")"
  assert_temp_clean
done
# Debian 11's C library is older than the runtime's: the carried one runs there.
loader="$(readlink "$runtime/ld")"
case "$SUITE" in
  bullseye) [[ "$loader" == lib/c/* ]] || fail "the runtime ran under $loader, not its own loader" ;;
  *) [[ "$loader" == /* ]] || fail "the runtime ran under its own loader $loader, not the host's" ;;
esac
echo "PASS: portable book in a $SUITE desktop root (loader $loader)"
