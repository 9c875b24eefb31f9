#!/usr/bin/env bash
# The runtime is what its checksums say. A book whose pack was damaged (a byte of
# the index, which only the pack's checksum covers; a byte of a frame; a byte of a
# frame with the pack's checksum made to match, which only the frame's own
# checksum catches) is refused and leaves nothing in the cache. A cached runtime
# with a file cut short, grown, removed, replaced by a link or by another user's
# file, or open to others' writes, is unpacked anew before the viewer starts.
# A damaged frame amid a file of many, while the frames after it wait to be
# written, is refused the same way.
source "$(dirname "$0")/lib.sh"
extra_runtime_files() { yes 'a line of a large library' | head -c $((7 * 4 * 1024 * 1024 + 5)) > "$1/lib/libwide.so.1" || true; }
make_book

# flip FILE OFFSET: inverts the byte at OFFSET.
flip() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $((byte ^ 0xff)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
describe() { "$BIN_DIR/pack-tool" "$1" "$PACK_OFFSET"; }
read -r _ INDEX_AT INDEX_LENGTH < <(describe "$BOOK" | grep '^index ')
read -r _ _ FRAME_AT FRAME_LENGTH _ < <(describe "$BOOK" | grep '^frame lib/libfill.so.1 ' | head -n 1)
read -r _ _ MIDDLE_AT MIDDLE_LENGTH _ < <(describe "$BOOK" | grep '^frame lib/libwide.so.1 ' | sed -n 4p)
[ -n "$MIDDLE_AT" ] || fail "lib/libwide.so.1 has no fourth frame"
# Where the letters of one path stand in the index.
PATH_AT=$(dd if="$BOOK" bs=1 skip=$((PACK_OFFSET + INDEX_AT)) count="$INDEX_LENGTH" status=none |
          grep -obUa 'share/doc/README' | cut -d: -f1)
[ -n "$PATH_AT" ] || fail "no path share/doc/README in the index"

damage_index() { flip "$1" $((PACK_OFFSET + INDEX_AT + PATH_AT + 10)); }
damage_frame() { flip "$1" $((PACK_OFFSET + FRAME_AT + FRAME_LENGTH / 2)); }
damage_frame_resealed() { damage_frame "$1"; "$BIN_DIR/pack-tool" --reseal "$1" "$PACK_OFFSET"; }
damage_middle_resealed() {
  flip "$1" $((PACK_OFFSET + MIDDLE_AT + MIDDLE_LENGTH / 2))
  "$BIN_DIR/pack-tool" --reseal "$1" "$PACK_OFFSET"
}
# Each row: how the book is damaged and what the refusal says.
packs=(
  "index            its checksum does not match"
  "frame            the runtime in this book is damaged"
  "frame_resealed   a frame does not inflate to its content"
  "middle_resealed  a frame does not inflate to its content"
)
damaged_pack() {
  local name="$1" text="$2"
  cp "$BOOK" "$WORK/damaged-$name"
  "damage_$name" "$WORK/damaged-$name"
  # The index still reads, so only a check of the bytes can tell.
  describe "$WORK/damaged-$name" > /dev/null || fail "$name: the damaged pack no longer parses"
  reader_folder "$WORK/pack-$name"
  start "$WORK/pack-$name/cache" "$WORK/damaged-$name"
  expect_refused "a damaged $name" "$text"
  [ -z "$(ls -A "$WORK/pack-$name/cache/book-viewer")" ] ||
    fail "$name: left in the cache: $(ls -A "$WORK/pack-$name/cache/book-viewer")"
}
for line in "${packs[@]}"; do
  read -r name text <<<"$line"
  row "damaged $name" damaged_pack "$name" "$text"
done

# Each row: a change to one file of a cached runtime, and whether it needs another
# user.
spoil_cut() { truncate -s -1 "$1/lib/libfill.so.1"; }
spoil_grown() { printf 'y' >> "$1/share/doc/README"; }
spoil_removed() { rm "$1/book-viewer"; }
spoil_link() {
  printf 'planted\n' > "$WORK/planted-tag"
  chown "$READER_UID:$READER_GID" "$WORK/planted-tag"
  rm "$1/tag"; ln -s "$WORK/planted-tag" "$1/tag"
  chown -h "$READER_UID:$READER_GID" "$1/tag"
}
spoil_foreign() { rm "$1/tag"; printf 'planted\n' > "$1/tag"; chown "$OTHER_UID:$OTHER_UID" "$1/tag"; }
spoil_writable() { chmod 0666 "$1/tag"; }
cached=(
  "cut       no"
  "grown     no"
  "removed   no"
  "link      no"
  "foreign   yes"
  "writable  no"
)
spoiled_cache() {
  local name="$1" cache
  reader_folder "$WORK/cached-$name"
  cache="$WORK/cached-$name/cache"
  start "$cache" "$BOOK"
  expect_genuine "$name: the first start"
  "spoil_$name" "$cache/book-viewer/$RUNTIME_NAME"
  start "$cache" "$BOOK"
  expect_genuine "$name: the start after"
  [ "$(ls -A "$cache/book-viewer")" = "$RUNTIME_NAME" ] || fail "$name: the cache holds $(ls -A "$cache/book-viewer")"
  diff -r "$WORK/runtime" "$cache/book-viewer/$RUNTIME_NAME" > /dev/null || fail "$name: the runtime was not unpacked anew"
  [ "$(find "$cache/book-viewer/$RUNTIME_NAME" ! -type d ! -type f | wc -l)" -eq 0 ] &&
    [ -z "$(find "$cache/book-viewer/$RUNTIME_NAME" ! -user "$READER_UID" -o -perm /022)" ] ||
    fail "$name: the runtime holds what it should not"
}
for line in "${cached[@]}"; do
  read -r name other <<<"$line"
  if [ "$other" = yes ] && [ -z "$OTHER_UID" ]; then
    echo "skipped $name: needs another user (run as root)"
    continue
  fi
  row "cached $name" spoiled_cache "$name"
done
finish "runtime integrity"
