#!/usr/bin/env bash
# The cache kept tidy by every start, also one that finds its runtime in place:
# temporary unpack folders older than an hour and runtime versions no book has
# started for 60 days go; younger ones, the version being started and folders
# that are not the launcher's stay, and the version started is marked as used
# now. A runtime that cannot be moved aside is refused without leaving a folder
# behind, however often the book is started.
source "$(dirname "$0")/lib.sh"
make_book
reader_folder "$WORK/c"
CACHE="$WORK/c/cache"
RUNTIMES="$CACHE/book-viewer"
start "$CACHE" "$BOOK"
expect_genuine "the first start"

# folder NAME AGE: a folder of the reader's in the cache with a file in a
# subfolder, last changed AGE ago (as touch -d takes it).
folder() {
  mkdir -p "$RUNTIMES/$1/lib"
  printf 'x\n' > "$RUNTIMES/$1/lib/file"
  chown -R "$READER_UID:$READER_GID" "$RUNTIMES/$1"
  touch -h -d "$2 ago" "$RUNTIMES/$1"
}
# Each row: a folder's name, its age, and whether a start keeps it.
rows=(
  ".$RUNTIME_NAME.unpack-Old123     2 hours   removed"
  ".0123456789abcdef.unpack-Old456  3 days    removed"
  ".$RUNTIME_NAME.unpack-New123     10 minutes kept"
  "00112233445566aa                 61 days   removed"
  "00112233445566bb                 59 days   kept"
  "$RUNTIME_NAME                    61 days   kept"
  "notes                            400 days  kept"
)
for line in "${rows[@]}"; do
  read -r name n unit _ <<<"$line"
  if [ "$name" = "$RUNTIME_NAME" ]; then touch -d "$n $unit ago" "$RUNTIMES/$name"; else folder "$name" "$n $unit"; fi
done
start "$CACHE" "$BOOK"
expect_genuine "the start with the runtime in place"
kept_or_removed() {
  local now=removed
  [ ! -e "$RUNTIMES/$1" ] || now=kept
  [ "$now" = "$2" ] || fail "$now, should be $2"
}
for line in "${rows[@]}"; do
  read -r name n unit fate <<<"$line"
  row "$name, $n $unit old" kept_or_removed "$name" "$fate"
done
# The version started counts as used now, so it stays another 60 days.
marked_used() { [ $(($(date +%s) - $(stat -c %Y "$RUNTIMES/$RUNTIME_NAME"))) -lt 3600 ] || fail "last changed $(stat -c %y "$RUNTIMES/$RUNTIME_NAME")"; }
row "the runtime started marked as used" marked_used

# A damaged runtime whose folder the reader cannot move (no write permission on
# it): refused each time, and no temporary folder stays behind.
unmovable() {
  rm -rf "${RUNTIMES:?}"/.*unpack* "$RUNTIMES/00112233445566bb" "$RUNTIMES/notes"
  rm "$RUNTIMES/$RUNTIME_NAME/tag"
  chmod 0555 "$RUNTIMES/$RUNTIME_NAME"
  # Writable again when the row ends, however it ends, or the clean-up could not
  # remove what the folder holds.
  trap 'chmod 0755 "$RUNTIMES/$RUNTIME_NAME"' EXIT
  for i in 1 2 3; do
    start "$CACHE" "$BOOK"
    expect_refused "start $i" "cannot move the damaged runtime $RUNTIMES/$RUNTIME_NAME out of the way"
  done
  [ "$(ls -A "$RUNTIMES")" = "$RUNTIME_NAME" ] || fail "the cache holds: $(ls -A "$RUNTIMES")"
}
if [ "$READER_UID" -ne 0 ]; then
  row "a damaged runtime that cannot be moved aside" unmovable
fi
finish "cache upkeep"
