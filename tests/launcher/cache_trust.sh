#!/usr/bin/env bash
# Whose cache folders the launcher uses: a folder of its own at a looser mode is
# made private again; a cache or runtime folder that is a link, another user's or
# writable by others, and a cache below a folder that others may write or that
# belongs to another user, are refused with one line that names the folder, and no
# viewer runs. Folders that others may write only with the sticky bit set, and
# links on the way that the reader or root made, are fine.
source "$(dirname "$0")/lib.sh"
make_book

# warm CASE: a folder of the reader's whose cache (CASE/cache) holds the runtime.
warm() {
  reader_folder "$1"
  start "$1/cache" "$BOOK"
  expect_genuine "the first start in $1"
}
mode() { stat -c %a "$1"; }

# Each row: a name, whether it needs another user, what the start must do
# (genuine, or the text its refusal must hold), and setup_NAME preparing $C and
# setting CACHE; check_NAME, when there is one, looks at what the start left.
setup_loose_cache() { warm "$C"; CACHE="$C/cache"; chmod 0777 "$CACHE/book-viewer"; }
check_loose_cache() { [ "$(mode "$CACHE/book-viewer")" = 700 ] || fail "book-viewer/ left at $(mode "$CACHE/book-viewer")"; }

setup_foreign_runtime() {
  warm "$C"; CACHE="$C/cache"; chmod 0777 "$CACHE/book-viewer"
  rm -rf "${CACHE:?}/book-viewer/$RUNTIME_NAME"
  plant_runtime "$CACHE/book-viewer/$RUNTIME_NAME"
  TEXT="$CACHE/book-viewer/$RUNTIME_NAME belongs to another user"
}

setup_linked_cache() {
  warm "$C/elsewhere"; reader_folder "$C/link"; CACHE="$C/link"
  ln -s "$C/elsewhere/cache/book-viewer" "$CACHE/book-viewer"
  chown -h "$READER_UID:$READER_GID" "$CACHE/book-viewer"
  TEXT="the cache folder $CACHE/book-viewer is a link"
}

setup_linked_runtime() {
  warm "$C"; CACHE="$C/cache"
  mv "$CACHE/book-viewer/$RUNTIME_NAME" "$C/elsewhere"
  ln -s "$C/elsewhere" "$CACHE/book-viewer/$RUNTIME_NAME"
  chown -h "$READER_UID:$READER_GID" "$CACHE/book-viewer/$RUNTIME_NAME"
  TEXT="the runtime folder $CACHE/book-viewer/$RUNTIME_NAME is a link"
}

setup_group_writable_runtime() {
  warm "$C"; CACHE="$C/cache"; chmod 0775 "$CACHE/book-viewer/$RUNTIME_NAME"
  TEXT="$CACHE/book-viewer/$RUNTIME_NAME may be written by other users (mode 0775)"
}

setup_open_ancestor() {
  reader_folder "$C"; chmod 0777 "$C"; CACHE="$C/cache"
  TEXT="the folder $C may be written by other users (mode 0777)"
}
check_open_ancestor() { [ ! -e "$C/cache/book-viewer" ] || fail "a cache was made below $C"; }

# Writable by a group the reader is not in, and not sticky: that group's members
# could exchange what the cache's path names.
setup_group_writable_ancestor() {
  reader_folder "$C"; chgrp "$OTHER_UID" "$C"; chmod 0775 "$C"; CACHE="$C/cache"
  TEXT="the folder $C may be written by other users (mode 0775)"
}
check_group_writable_ancestor() { [ ! -e "$C/cache/book-viewer" ] || fail "a cache was made below $C"; }

setup_foreign_ancestor() {
  mkdir -p "$C"; chown "$OTHER_UID:$OTHER_UID" "$C"; reader_folder "$C/cache"; CACHE="$C/cache"
  TEXT="the folder $C belongs to another user (uid $OTHER_UID)"
}

setup_open_ancestor_behind_link() {
  mkdir -p "$C/open"; chmod 0777 "$C/open"; reader_folder "$C/open/cache"
  ln -s open/cache "$C/link"; CACHE="$C/link"
  TEXT="the folder $C/open may be written by other users"
}

setup_sticky_ancestor() { mkdir -p "$C"; chmod 1777 "$C"; CACHE="$C/cache"; }
check_sticky_ancestor() {
  [ "$(stat -c '%a %u' "$CACHE")" = "700 $READER_UID" ] || fail "the cache folder is $(stat -c '%a %u' "$CACHE")"
}

setup_reader_link() { reader_folder "$C/real"; ln -s real "$C/link"; CACHE="$C/link"; }
check_reader_link() { [ -d "$C/real/book-viewer/$RUNTIME_NAME" ] || fail "no runtime in $C/real"; }

run_row() {
  "setup_$1"
  start "$CACHE" "$BOOK"
  if [ "$2" = genuine ]; then expect_genuine "$1"; else expect_refused "$1" "$TEXT"; fi
  if declare -F "check_$1" >/dev/null; then "check_$1"; fi
}
rows=(
  "loose_cache                  no  genuine"
  "foreign_runtime              yes refused"
  "linked_cache                 no  refused"
  "linked_runtime               no  refused"
  "group_writable_runtime       no  refused"
  "open_ancestor                no  refused"
  "group_writable_ancestor      yes refused"
  "foreign_ancestor             yes refused"
  "open_ancestor_behind_link    no  refused"
  "sticky_ancestor              no  genuine"
  "reader_link                  no  genuine"
)
for line in "${rows[@]}"; do
  read -r name other expect <<<"$line"
  if [ "$other" = yes ] && [ -z "$OTHER_UID" ]; then
    echo "skipped $name: needs another user (run as root)"
    continue
  fi
  C="$WORK/$name"
  TEXT=""
  row "$name" run_row "$name" "$expect"
done
finish "cache trust"
