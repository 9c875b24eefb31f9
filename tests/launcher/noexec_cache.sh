#!/usr/bin/env bash
# A cache where programs cannot run (a file system mounted noexec): found before
# anything is unpacked. The runtime goes to the next place that can run it
# (~/.cache, then /var/tmp/book-viewer-<uid>, never one that holds it in memory),
# and a second start uses it there without unpacking again; where no place can, or
# the folder BOOK_VIEWER_CACHE chooses cannot, one message names the mount and the
# variable, and nothing is unpacked. Each start runs in a mount namespace of its
# own, in which the test's folders are mounted noexec and /var/tmp is replaced.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: mounting needs root"; exit 77; }
command -v unshare >/dev/null || { echo "SKIP: unshare is not installed"; exit 77; }
make_book

# start_ns MOUNTS VAR=VALUE...: starts the book as the reader with the variables
# given (and no display), after the bash commands MOUNTS in a new mount namespace.
start_ns() {
  local mounts="$1"
  shift
  set +e
  OUT=$(unshare --mount --propagation private bash -c "set -e; $mounts; exec \"\$@\"" bash \
        env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CACHE_HOME -u BOOK_VIEWER_CACHE "$@" "${READER_PREFIX[@]}" "$BOOK" 2>&1)
  STATUS=$?
  set -e
}
noexec() { echo "mount --bind '$1' '$1'; mount -o remount,bind,noexec '$1'"; }

# Each row: folders of the reader's under $C (xdg, home, chosen) and a /var/tmp of
# its own; what its mounts are, and where the runtime must end up ("refused" when
# nowhere).
prepare() {
  reader_folder "$C/xdg"; reader_folder "$C/home"; reader_folder "$C/chosen"
  mkdir -p "$C/vartmp"; chmod 1777 "$C/vartmp"
  VARTMP="mount --bind '$C/vartmp' /var/tmp"
  ENV=(XDG_CACHE_HOME="$C/xdg" HOME="$C/home")
}
setup_xdg_noexec() { MOUNTS="$(noexec "$C/xdg"); $VARTMP"; WHERE="$C/home/.cache/book-viewer"; }
setup_home_noexec() { MOUNTS="$(noexec "$C/xdg"); $(noexec "$C/home"); $VARTMP"; WHERE="$C/vartmp/book-viewer-$READER_UID"; }
setup_nowhere() {
  MOUNTS="$(noexec "$C/xdg"); $(noexec "$C/home"); $VARTMP; $(noexec /var/tmp)"; WHERE=refused
  TEXT="$C/xdg is mounted noexec"
}
setup_memory_var_tmp() {
  MOUNTS="$(noexec "$C/xdg"); $(noexec "$C/home"); mount -t tmpfs -o mode=1777 tmpfs /var/tmp"; WHERE=refused
  TEXT="$C/xdg is mounted noexec"
}
setup_chosen() { MOUNTS="$(noexec "$C/xdg"); $VARTMP"; ENV+=(BOOK_VIEWER_CACHE="$C/chosen"); WHERE="$C/chosen/book-viewer"; }
setup_chosen_noexec() {
  MOUNTS="$(noexec "$C/chosen"); $VARTMP"; ENV+=(BOOK_VIEWER_CACHE="$C/chosen"); WHERE=refused
  TEXT="$C/chosen is mounted noexec"
}

run_row() {
  prepare
  "setup_$1"
  start_ns "$MOUNTS" "${ENV[@]}"
  if [ "$WHERE" = refused ]; then
    [ "$STATUS" -eq 1 ] && [[ "$OUT" == "book: This book cannot open: "* ]] || fail "$1: status $STATUS: $OUT"
    for said in "$TEXT" BOOK_VIEWER_CACHE=; do
      [[ "$OUT" == *"$said"* ]] || fail "$1: the message does not say \"$said\": $OUT"
    done
    [[ "$OUT" != *"viewer tag="* ]] || fail "$1: a viewer ran: $OUT"
    [ -z "${SHOW:-}" ] || echo "$OUT"
    made="$(find "$C" -name 'book-viewer*' -o -name '*.unpack-*')"
    [ -z "$made" ] || fail "$1: the start made $made"
    return 0
  fi
  expect_genuine "$1: the first start"
  [ -x "$WHERE/$RUNTIME_NAME/book-viewer" ] || fail "$1: no runtime in $WHERE: $(find "$C" -maxdepth 4)"
  stamp="$(stat -c %i "$WHERE/$RUNTIME_NAME")"
  start_ns "$MOUNTS" "${ENV[@]}"
  expect_genuine "$1: the second start"
  [ "$(stat -c %i "$WHERE/$RUNTIME_NAME")" = "$stamp" ] || fail "$1: the second start unpacked the runtime again"
  # Nothing in the places that cannot run it.
  made="$(find "$C" -name 'book-viewer*' -o -name '*.unpack-*' | grep -vxF "$WHERE" | grep -v "^$WHERE/" || true)"
  [ -z "$made" ] || fail "$1: the starts also made $made"
}
for name in xdg_noexec home_noexec nowhere memory_var_tmp chosen chosen_noexec; do
  C="$WORK/$name"
  row "$name" run_row "$name"
done
finish "noexec cache"
