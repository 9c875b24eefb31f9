#!/usr/bin/env bash
# Time from starting a book program to its first page title in the caption, for
# the sample book, a generated book of about 1000 files and 65 MB, Debian's
# Python and C++ reference HTML (about 1,000 files and 67 MB, 4,500 files and 165
# MB) and a generated book of about 1 GB (15,000 pages), against the floor: a
# bare Qt WebEngine view opening the already-unpacked start page.
#
#   bench/startup_bench.sh [BUILD_DIR]      (default: build)
#   env: RUNS=10, WORK=folder (default: a new one under /var/tmp), KEEP=1,
#        BOOKS="sample large pydoc cppref g1" (any of them),
#        BEFORE=another build folder (its book program is timed in the same turns),
#        PAUSE=seconds before each run (0.4)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
FLOOR="$BUILD/bench/floor_view"
WATCH="$ROOT/bench/startup/time_to_caption.sh"
need_built "$BINDER" "$BUILD/bin/book-viewer" "$FLOOR"
ensure_packages xdotool python3 xvfb python3.11-doc cppreference-doc-en-html

# A folder made here goes at the end (unless KEEP=1); one handed in keeps the
# generated book and loses only what the runs made.
BOOKS="${BOOKS:-sample large pydoc cppref g1}"
use_work book-startup 'rm -rf "$WORK/tmp" "$WORK/runtime" "$WORK"/*.unpacked "$WORK"/*.ms "$WORK/display"; for b in $BOOKS; do rm -f "$WORK/$b" "$WORK/$b.before"; done'
# Without -noreset the server resets whenever its last client has gone (between
# runs), and a program that connects during the reset fails: the floor then ends
# the benchmark with Qt's "no platform plugin", the viewer waits for the display.
start_engine_display -noreset

# The books' folders, made once (a WORK folder handed in keeps them; pack takes
# no links, so the Debian trees are copied with theirs resolved).
declare -A START=([sample]=index.html [large]=index.html [pydoc]=index.html [cppref]=en/index.html [g1]=index.html)
for b in $BOOKS; do
  src="$WORK/$b.src"
  case "$b" in
    sample) src="$ROOT/examples/sample-book" ;;
    large) [ -d "$src" ] || python3 "$ROOT/bench/gen_book.py" --out "$src" >/dev/null ;;
    g1) [ -d "$src" ] || python3 "$ROOT/bench/gen_book.py" --out "$src" --scale 15 >/dev/null ;;
    pydoc) [ -d "$src" ] || cp -rL /usr/share/doc/python3.11/html "$src" ;;
    cppref) [ -d "$src" ] || cp -rL /usr/share/cppreference/doc/html "$src" ;;
  esac
  "$BINDER" bind "$src" "${START[$b]}" -o "$WORK/$b" --title Bench --keep-size --size 900x640 -q >/dev/null
  if [ -n "${BEFORE:-}" ]; then
    "$BEFORE/bin/book-binder" bind "$src" "${START[$b]}" -o "$WORK/$b.before" --title Bench --keep-size --size 900x640 -q >/dev/null
  fi
done
for b in $BOOKS; do
  rm -rf "$WORK/$b.unpacked"
  "$BINDER" extract "$WORK/$b" "$WORK/$b.unpacked" >/dev/null
  [ "$b" = sample ] || echo "$b book: $(find "$WORK/$b.unpacked" -type f | wc -l) files, $(du -sb "$WORK/$b.unpacked" | cut -f1) bytes; program file $(stat -c %s "$WORK/$b") bytes"
done

title_of() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$1" | head -n 1; }

# pair BOOK: RUNS timings in ms of the floor and of the book program (and the
# BEFORE one), taken in turns so that a change in the machine's load falls on all
# alike, into $WORK/BOOK.floor.ms, $WORK/BOOK.book.ms (and BOOK.before.ms). What
# a program leaves the kernel to finish when it ends (its engine's processes,
# the freeing of an unpacked book's pages) falls on the run behind it: each round
# starts one further along (floor, book, before; then book, before, floor; ...),
# after a pause of PAUSE seconds (default 0.4) before every run.
pair() {
  local b=$1 t
  t=$(title_of "$WORK/$b.unpacked/${START[$b]}")
  local kinds=(floor book)
  [ -z "${BEFORE:-}" ] || kinds+=(before)
  timed() {
    case "$1" in
      floor) "$WATCH" "$t" "$FLOOR" "$WORK/$b.unpacked/${START[$b]}" ;;
      book) "$WATCH" "Bench - $t" "$WORK/$b" ;;
      before) "$WATCH" "Bench - $t" "$WORK/$b.before" ;;
    esac
  }
  local k i
  for k in "${kinds[@]}"; do timed "$k" >/dev/null; done   # warm-up: caches, fontconfig
  : > "$WORK/$b.floor.ms"
  : > "$WORK/$b.book.ms"
  : > "$WORK/$b.before.ms"
  for i in $(seq "$RUNS"); do
    for j in $(seq 0 $((${#kinds[@]} - 1))); do
      k=${kinds[$(( (i + j) % ${#kinds[@]} ))]}
      sleep "${PAUSE:-0.4}"
      timed "$k" >> "$WORK/$b.$k.ms"
    done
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
# The ratio is that of the medians. The machine's speed drifts within one run (the
# floor's own times can range over a factor of two), and each round's programs run
# within seconds of each other: "per round" is the median of each round's own
# ratio to that round's floor, which such a drift touches less.
def per_round(k, f): return statistics.median(a / b for a, b in zip(k, f))
print("\ntime to first page title (ms): median, min, max over %d runs" % len(load(sys.argv[2] + ".book")))
for b in sys.argv[2:]:
    f, k = load(b + ".floor"), load(b + ".book")
    print("  %-7s floor (bare engine view) %6.0f %6d %6d" % (b, statistics.median(f), min(f), max(f)))
    print("  %-7s book program             %6.0f %6d %6d   ratio %.2fx (per round %.2fx)" %
          (b, statistics.median(k), min(k), max(k), statistics.median(k) / statistics.median(f), per_round(k, f)))
    e = load(b + ".before")
    if e:
        print("  %-7s book program (BEFORE)    %6.0f %6d %6d   ratio %.2fx (per round %.2fx)" %
              (b, statistics.median(e), min(e), max(e), statistics.median(e) / statistics.median(f), per_round(e, f)))
PY
