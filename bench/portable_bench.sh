#!/usr/bin/env bash
# Time from starting a book program to its first page title in the caption: the
# sample book bound plain against the same book bound --portable, started with an
# empty runtime cache (first start: the runtime is unpacked) and with the runtime
# already in the cache (warm start), all in one run. Prints the portable book's size.
#
#   bench/portable_bench.sh [BUILD_DIR]      (default: build)
#   env: RUNS=5, WORK=folder (default: a new one under /var/tmp, removed at the end)
set -euo pipefail

RUNS="${RUNS:-5}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
WATCH="$ROOT/bench/startup/time_to_caption.sh"
need_built "$BINDER" "$BUILD/bin/book-viewer" "$BUILD/bin/book-launcher"
[ -f "$BUILD/bin/book-runtime.pack" ] || { echo "no runtime pack: build first (cmake --build $BUILD)" >&2; exit 1; }
ensure_packages xdotool python3 xvfb

use_work book-portable 'rm -rf "$WORK/tmp" "$WORK/runtime" "$WORK/cache" "$WORK"/*.ms "$WORK/display"'
start_engine_display -noreset
export XDG_CACHE_HOME="$WORK/cache"

"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/plain" --title Bench --quiet
"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/portable" --title Bench --portable --quiet
caption="Bench - $(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$ROOT/examples/sample-book/index.html" | head -n 1)"

# Interleaved rounds, so a change in the machine's load touches all three alike.
: > "$WORK/plain.ms"; : > "$WORK/first.ms"; : > "$WORK/warm.ms"
"$WATCH" "$caption" "$WORK/plain" >/dev/null
"$WATCH" "$caption" "$WORK/portable" >/dev/null
for _ in $(seq "$RUNS"); do
  "$WATCH" "$caption" "$WORK/plain" >> "$WORK/plain.ms"
  rm -rf "$XDG_CACHE_HOME"
  "$WATCH" "$caption" "$WORK/portable" >> "$WORK/first.ms"
  "$WATCH" "$caption" "$WORK/portable" >> "$WORK/warm.ms"
done

python3 - "$WORK" "$(stat -c %s "$WORK/plain")" "$(stat -c %s "$WORK/portable")" "$(nproc)" <<'PY'
import statistics, sys, os
w, plain_size, portable_size, cores = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def load(n): return [int(x) for x in open(os.path.join(w, n + ".ms")) if x.strip()]
p, f, k = load("plain"), load("first"), load("warm")
base = statistics.median(p)
print("sample book: plain %d bytes, portable %d bytes (%.1f MB)" % (plain_size, portable_size, portable_size / 1e6))
print("time to first page title (ms) on %s cores: median, min, max over %d runs" % (cores, len(p)))
for name, t in (("plain book", p), ("portable, first start (empty cache)", f), ("portable, warm start", k)):
    print("  %-36s %6.0f %6d %6d   %.2fx plain" % (name, statistics.median(t), min(t), max(t), statistics.median(t) / base))
PY
