#!/usr/bin/env bash
# Time from starting a book program to its first page title in the caption: the
# sample book bound plain against the same book bound --portable, started with an
# empty runtime cache (first start: the runtime is unpacked) and with the runtime
# already in the cache (warm start), and both books with all of XDG_CACHE_HOME empty,
# all in one run. Prints the portable book's size.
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

use_work book-portable 'rm -rf "$WORK/tmp" "$WORK/runtime" "$WORK/cache" "$WORK"/*.ms "$WORK/display" "$WORK/plain" "$WORK/portable"'
start_engine_display -noreset
export XDG_CACHE_HOME="$WORK/cache"

"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/plain" --title Bench --quiet
"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/portable" --title Bench --portable --quiet
caption="Bench - $(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$ROOT/examples/sample-book/index.html" | head -n 1)"

# Interleaved rounds, so a change in the machine's load touches all alike. The first
# start empties the runtime's cache only ($XDG_CACHE_HOME/book-viewer): what else the
# desktop keeps there (Qt's and Mesa's shader caches) the plain book uses as well.
# The two "empty cache" rows start both books with all of XDG_CACHE_HOME removed.
for t in plain first warm plain-cold first-cold; do : > "$WORK/$t.ms"; done
"$WATCH" "$caption" "$WORK/plain" >/dev/null
"$WATCH" "$caption" "$WORK/portable" >/dev/null
for _ in $(seq "$RUNS"); do
  "$WATCH" "$caption" "$WORK/plain" >> "$WORK/plain.ms"
  rm -rf "$XDG_CACHE_HOME/book-viewer"
  "$WATCH" "$caption" "$WORK/portable" >> "$WORK/first.ms"
  "$WATCH" "$caption" "$WORK/portable" >> "$WORK/warm.ms"
  rm -rf "$XDG_CACHE_HOME"
  "$WATCH" "$caption" "$WORK/plain" >> "$WORK/plain-cold.ms"
  rm -rf "$XDG_CACHE_HOME"
  "$WATCH" "$caption" "$WORK/portable" >> "$WORK/first-cold.ms"
done

python3 - "$WORK" "$(stat -c %s "$WORK/plain")" "$(stat -c %s "$WORK/portable")" "$(nproc)" <<'PY'
import statistics, sys, os
w, plain_size, portable_size, cores = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def load(n): return [int(x) for x in open(os.path.join(w, n + ".ms")) if x.strip()]
p, f, k, pc, fc = (load(n) for n in ("plain", "first", "warm", "plain-cold", "first-cold"))
base, cold = statistics.median(p), statistics.median(pc)
print("sample book: plain %d bytes, portable %d bytes (%.1f MB)" % (plain_size, portable_size, portable_size / 1e6))
print("time to first page title (ms) on %s cores: median, min, max over %d runs" % (cores, len(p)))
for name, t, peer, peer_name in (("plain book", p, base, "plain"),
                                 ("portable, first start (no runtime)", f, base, "plain"),
                                 ("portable, warm start", k, base, "plain"),
                                 ("plain book, empty cache", pc, cold, "plain, empty cache"),
                                 ("portable, empty cache", fc, cold, "plain, empty cache")):
    print("  %-36s %6.0f %6d %6d   %.2fx %s" % (name, statistics.median(t), min(t), max(t), statistics.median(t) / peer, peer_name))
PY
