#!/usr/bin/env bash
# What "cmake --install" puts where, and that the installed programs work there:
# book-binder finds the installed viewer by itself and the installed launcher and
# runtime for a portable book, both programs are stripped, the man pages and the
# completion are in place and usable.
#   install_tree.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD="$1"
SOURCE="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$WORK/root" cmake --install "$BUILD" --prefix /usr >/dev/null
ROOT="$WORK/root"

# The tree, less the sample book's own files (compared with the source below).
actual="$(cd "$ROOT" && find . -path ./usr/share/doc/book-viewer/examples/sample-book -prune -o -type f -print | sort)"
expected="./usr/bin/book-binder
./usr/lib/book-viewer/book-launcher
./usr/lib/book-viewer/book-runtime-host-libraries.txt
./usr/lib/book-viewer/book-runtime.pack
./usr/lib/book-viewer/book-viewer
./usr/share/bash-completion/completions/book-binder
./usr/share/doc/book-viewer-portable/changelog.Debian.gz
./usr/share/doc/book-viewer-portable/copyright
./usr/share/doc/book-viewer/README.md
./usr/share/doc/book-viewer/changelog.Debian.gz
./usr/share/doc/book-viewer/copyright
./usr/share/lintian/overrides/book-viewer
./usr/share/lintian/overrides/book-viewer-portable
./usr/share/man/man1/book-binder.1.gz
./usr/share/man/man1/book-viewer.1.gz"
[ "$actual" = "$expected" ] || fail "installed files:
$actual
expected:
$expected"
diff -r "$SOURCE/examples/sample-book" "$ROOT/usr/share/doc/book-viewer/examples/sample-book" \
  || fail "the sample book differs from examples/sample-book"

# Stripped: no symbol table, no debugging information.
for program in usr/bin/book-binder usr/lib/book-viewer/book-viewer; do
  sections="$(readelf -S -W "$ROOT/$program")"
  ! grep -qE '\.symtab|\.debug_' <<<"$sections" || fail "$program is not stripped"
done

# The installed binder binds with the installed viewer, found relative to itself.
BINDER="$ROOT/usr/bin/book-binder"
version="$("$BINDER" --version)"
[ "$version" = "book-binder $(sed -n 's/^project(BookViewer VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")
viewer: $ROOT/usr/lib/book-viewer/book-viewer" ] || fail "--version said: $version"
"$BINDER" bind "$ROOT/usr/share/doc/book-viewer/examples/sample-book" index.html -o "$WORK/book" -q
info="$("$BINDER" info "$WORK/book")"
grep -q "^archive CRC: OK$" <<<"$info" || fail "info of the installed binder's book: $info"
viewer_size=$(stat -c %s "$ROOT/usr/lib/book-viewer/book-viewer")
grep -q "^book starts at: $viewer_size$" <<<"$info" || fail "the book is not the installed viewer + book: $info"

# The installed binder makes a portable book from the installed launcher and
# runtime, and the book starts: the launcher checks itself and its runtime,
# unpacks the runtime into the reader's cache and starts the runtime's viewer,
# which, without a display, says so.
"$BINDER" bind "$ROOT/usr/share/doc/book-viewer/examples/sample-book" index.html -o "$WORK/portable" -q --portable
info="$("$BINDER" info "$WORK/portable")"
grep -q "^portable: yes " <<<"$info" || fail "info of the installed binder's portable book: $info"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CACHE_HOME="$WORK/cache" "$WORK/portable" \
  >"$WORK/portable.out" 2>&1
status=$?
set -e
grep -q "^book-viewer: no display;" "$WORK/portable.out" && [ "$status" -eq 1 ] \
  || fail "the portable book ended with $status: $(cat "$WORK/portable.out")"
[ -x "$(ls -d "$WORK"/cache/book-viewer/*/)book-viewer" ] || fail "no runtime in the cache: $(ls -R "$WORK/cache" | head)"

# Man pages: compressed, and rendered without a warning.
for page in book-binder book-viewer; do
  gz="$ROOT/usr/share/man/man1/$page.1.gz"
  gzip -t "$gz" || fail "$page.1.gz is no gzip file"
  warnings="$(MANWIDTH=80 man --warnings -l "$gz" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man $page: $warnings"
done

# The completion, as bash uses it.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  complete_words() {   # the command line, the last word being completed
    bash -c '
      source /usr/share/bash-completion/bash_completion
      source "$0"
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _book_binder book-binder "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sort' "$ROOT/usr/share/bash-completion/completions/book-binder" "$@"
  }
  [ "$(complete_words book-binder b)" = "bind" ] || fail "completion of 'b': $(complete_words book-binder b)"
  [ "$(complete_words book-binder r)" = "read" ] || fail "completion of 'r': $(complete_words book-binder r)"
  [ "$(complete_words book-binder bind x --p)" = "--portable" ] || fail "completion of 'bind x --p'"
  [ "$(complete_words book-binder pack --l)" = "--level" ] || fail "completion of 'pack --l'"
  [ "$(complete_words book-binder bind x --level f | tr '\n' ' ')" = "fastest " ] || fail "completion of '--level f'"
  [ "$(complete_words book-binder bind x --hide quit | tr '\n' ' ')" = "quit-button quit-item " ] \
    || fail "completion of '--hide quit': $(complete_words book-binder bind x --hide quit)"
else
  echo "bash-completion is not installed: the completion's use is not checked"
fi
echo "PASS: install tree"
