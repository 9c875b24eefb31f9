# Shared by the launcher's tests: a small runtime whose "book-viewer" prints which
# runtime it belongs to (FakeViewer.cpp), packed and bound into a portable book by
# the real packer, binder and launcher, and helpers that start that book as the
# reader with a cache of the test's own. No display is needed.
set -euo pipefail
# No display: a book that cannot open would show its message in a window and wait.
unset DISPLAY WAYLAND_DISPLAY

BIN_DIR="$1"
WORK="$(mktemp -d)"
chmod 0755 "$WORK"
trap 'rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Run as root, the book is started as "nobody", and OTHER_UID plays another user
# of the machine; run as an ordinary user, the rows that need another user are
# skipped.
if [ "$(id -u)" -eq 0 ]; then
  READER_UID="$(id -u nobody)"
  READER_GID="$(id -g nobody)"
  OTHER_UID=48611
  READER_PREFIX=(setpriv --reuid="$READER_UID" --regid="$READER_GID" --clear-groups --inh-caps=-all --)
  OTHER_PREFIX=(setpriv --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups --inh-caps=-all --)
else
  READER_UID="$(id -u)"
  READER_GID="$(id -g)"
  OTHER_UID=""
  READER_PREFIX=()
  OTHER_PREFIX=()
fi
export HOME="$WORK/home"
mkdir -p "$HOME"
chown "$READER_UID:$READER_GID" "$HOME"

as_reader() { "${READER_PREFIX[@]}" "$@"; }
as_other() { "${OTHER_PREFIX[@]}" "$@"; }

# reader_folder PATH: a new folder of the reader's.
reader_folder() {
  mkdir -p "$1"
  chown "$READER_UID:$READER_GID" "$1"
}

# make_runtime DIR TAG: the files of a small runtime; "tag" holds TAG (seven
# letters, so that runtimes of other tags have the same sizes); lib/libfill.so.1
# spans two frames.
make_runtime() {
  mkdir -p "$1/lib" "$1/share/doc"
  cp "$BIN_DIR/fake-runtime-viewer" "$1/book-viewer"
  chmod 0755 "$1/book-viewer"
  printf '%s\n' "$2" > "$1/tag"
  head -c $((4 * 1024 * 1024 + 4321)) /dev/urandom > "$1/lib/libfill.so.1"
  printf 'small runtime\n' > "$1/share/doc/README"
  # A test may add files of its own.
  if declare -F extra_runtime_files >/dev/null; then extra_runtime_files "$1"; fi
}

# plant_runtime DIR: a copy of the runtime that says "planted" in its tag and in
# its viewer, files at the same sizes, of the other user's.
plant_runtime() {
  cp -r "$WORK/runtime" "$1"
  printf 'planted\n' > "$1/tag"
  perl -0777 -pi -e 's/program=genuine/program=planted/' "$1/book-viewer"
  cmp -s "$WORK/runtime/book-viewer" "$1/book-viewer" && fail "the planted viewer is the genuine one"
  chown -R "$OTHER_UID:$OTHER_UID" "$1"
}

# make_book: $BOOK, a portable book that carries the runtime $WORK/runtime;
# $RUNTIME_NAME, its folder's name in the cache; $PACK_OFFSET, where its pack
# begins in $BOOK.
make_book() {
  make_runtime "$WORK/runtime" genuine
  local bin="$WORK/bin"
  mkdir -p "$bin" "$WORK/src"
  cp "$BIN_DIR/book-binder" "$BIN_DIR/book-launcher" "$bin/"
  : > "$bin/book-viewer"
  RUNTIME_NAME=$("$BIN_DIR/book-runtime-pack" "$WORK/runtime" "$bin/book-runtime.pack" 1 | sed -n 's/^runtime \([0-9a-f]\{16\}\):.*/\1/p')
  [ -n "$RUNTIME_NAME" ] || fail "the packer named no runtime"
  printf '<html><head><title>Small</title></head><body>small</body></html>' > "$WORK/src/index.html"
  BOOK="$WORK/book"
  "$bin/book-binder" bind "$WORK/src" index.html -o "$BOOK" --title Small --portable >/dev/null
  chmod 0755 "$BOOK"
  PACK_OFFSET=$(stat -c %s "$bin/book-launcher")
}

# start CACHE BOOK [PREFIX...]: starts BOOK as the reader with XDG_CACHE_HOME=CACHE,
# through PREFIX (a command such as prlimit); its output in $OUT, its exit status
# in $STATUS.
start() {
  local cache="$1" book="$2"
  shift 2
  set +e
  OUT=$(env XDG_CACHE_HOME="$cache" "$@" "${READER_PREFIX[@]}" "$book" 2>&1)
  STATUS=$?
  set -e
}

# expect_genuine WHAT: the last start ran the book's own runtime.
expect_genuine() {
  [ "$STATUS" -eq 0 ] && [[ "$OUT" == "viewer tag=genuine fd="[0-9]*" program=genuine xfsz="* ]] ||
    fail "$1: status $STATUS, output: $OUT"
}

# expect_refused WHAT TEXT: the last start ran no viewer and said, in one line
# starting "book: ", something with TEXT in it.
expect_refused() {
  [ "$STATUS" -eq 1 ] || fail "$1: status $STATUS, output: $OUT"
  [[ "$OUT" != *"viewer tag="* ]] || fail "$1: a viewer ran: $OUT"
  [ "$(printf '%s\n' "$OUT" | wc -l)" -eq 1 ] && [[ "$OUT" == "book: "* ]] || fail "$1: said: $OUT"
  [[ "$OUT" == *"$2"* ]] || fail "$1: the message does not say \"$2\": $OUT"
}

# row NAME FUNCTION...: runs one row of a table in a subshell, so that a failing
# row is reported and the next one still runs; FAILED counts them.
FAILED=0
row() {
  local name="$1"
  shift
  local status
  set +e
  (set -e; "$@")
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then echo "ok $name"; else FAILED=$((FAILED + 1)); echo "FAILED row: $name" >&2; fi
}
# finish WHAT: the end of a test of tables.
finish() {
  [ "$FAILED" -eq 0 ] || fail "$FAILED rows of $1"
  echo "PASS: $1"
}
