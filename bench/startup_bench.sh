#!/usr/bin/env bash
# Time from starting a book program to its first page title in the caption, for
# the sample book, a generated book of about 1000 files and 65 MB and, where
# Debian's C++ reference HTML is installed, that one (about 4,500 files, 165 MB),
# against the floor: a bare Qt WebEngine view opening the already-unpacked start
# page.
#
#   bench/startup_bench.sh [BUILD_DIR]      (default: build)
#   env: RUNS=10, WORK=folder (default: a new one under /var/tmp), KEEP=1
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
FLOOR="$BUILD/bench/floor_view"
WATCH="$ROOT/bench/startup/time_to_caption.sh"
need_built "$BINDER" "$BUILD/bin/book-viewer" "$FLOOR"
ensure_packages xdotool python3 xvfb cppreference-doc-en-html

# A folder made here goes at the end (unless KEEP=1); one handed in keeps the
# generated book and loses only what the runs made.
use_work book-startup 'rm -rf "$WORK/tmp" "$WORK/runtime" "$WORK"/*.unpacked "$WORK/sample" "$WORK/large" "$WORK/cppref" "$WORK"/*.ms "$WORK/display"'
start_engine_display

CPPREF=/usr/share/cppreference/doc/html
BOOKS="sample large"
[ -d "$WORK/large.src" ] || python3 "$ROOT/bench/gen_book.py" --out "$WORK/large.src" >/dev/null
"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/sample" --title Bench --keep-size --size 900x640 >/dev/null
"$BINDER" bind "$WORK/large.src" index.html -o "$WORK/large" --title Bench --keep-size --size 900x640 >/dev/null
if [ -d "$CPPREF" ]; then
  BOOKS+=" cppref"
  [ -d "$WORK/cppref.src" ] || cp -rL "$CPPREF" "$WORK/cppref.src"   # pack takes no links
  "$BINDER" bind "$WORK/cppref.src" en/index.html -o "$WORK/cppref" --title Bench --keep-size --size 900x640 >/dev/null
fi
declare -A START=([sample]=index.html [large]=index.html [cppref]=en/index.html)
for b in $BOOKS; do
  rm -rf "$WORK/$b.unpacked"
  "$BINDER" extract "$WORK/$b" "$WORK/$b.unpacked" >/dev/null
  [ "$b" = sample ] || echo "$b book: $(find "$WORK/$b.src" -type f | wc -l) files, $(du -sb "$WORK/$b.src" | cut -f1) bytes; program file $(stat -c %s "$WORK/$b") bytes"
done

title_of() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$1" | head -n 1; }

# pair BOOK: RUNS timings in ms of the floor and of the book program, taken in
# turns (floor, book, floor, ...) so that a change in the machine's load falls on
# both alike, into $WORK/BOOK.floor.ms and $WORK/BOOK.book.ms
pair() {
  local b=$1 t
  t=$(title_of "$WORK/$b.unpacked/${START[$b]}")
  local floor=("$FLOOR" "$WORK/$b.unpacked/${START[$b]}") book=("$WORK/$b")
  "$WATCH" "$t" "${floor[@]}" >/dev/null   # warm-up: caches, fontconfig
  "$WATCH" "Bench - $t" "${book[@]}" >/dev/null
  : > "$WORK/$b.floor.ms"
  : > "$WORK/$b.book.ms"
  for _ in $(seq "$RUNS"); do
    "$WATCH" "$t" "${floor[@]}" >> "$WORK/$b.floor.ms"
    "$WATCH" "Bench - $t" "${book[@]}" >> "$WORK/$b.book.ms"
    # The book must leave nothing behind between runs.
    left=$(find "$TMPDIR" -mindepth 2 2>/dev/null | head -n 3)
    [ -z "$left" ] || { echo "left behind: $left" >&2; exit 1; }
  done
}

for b in $BOOKS; do
  pair "$b"
done

python3 - "$WORK" $BOOKS <<'PY'
import statistics, sys, os
w = sys.argv[1]
def load(n): return [int(x) for x in open(os.path.join(w, n + ".ms")) if x.strip()]
print("\ntime to first page title (ms): median, min, max over %d runs" % len(load("sample.book")))
for b in sys.argv[2:]:
    f, k = load(b + ".floor"), load(b + ".book")
    print("  %-7s floor (bare engine view) %6.0f %6d %6d" % (b, statistics.median(f), min(f), max(f)))
    print("  %-7s book program             %6.0f %6d %6d   ratio %.2fx" %
          (b, statistics.median(k), min(k), max(k), statistics.median(k) / statistics.median(f)))
PY
