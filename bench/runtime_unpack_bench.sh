#!/usr/bin/env bash
# How fast a portable book's first start unpacks its runtime, against copying the
# unpacked runtime with `cp -r` (what the disk takes for the same files) and with
# tree_copy on every core (the floor: the same files written in parallel, nothing to
# inflate or check), in one run.
# The viewer is started on a platform that does not exist, so it ends at once: a
# warm start measures the rest of a start (launcher, host check, loader check,
# viewer's own loading), and first start minus warm start is the unpacking.
#
#   bench/runtime_unpack_bench.sh [BUILD_DIR]      (default: build)
#   env: RUNS=10, WORK=folder (default: a new one under /var/tmp, removed at the end),
#        TOOLS=folder with tree_copy (default: BUILD_DIR/bench)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
TREE_COPY="${TOOLS:-$BUILD/bench}/tree_copy"
need_built "$BINDER" "$BUILD/bin/book-launcher" "$TREE_COPY"
[ -f "$BUILD/bin/book-runtime.pack" ] || { echo "no runtime pack: build first (cmake --build $BUILD)" >&2; exit 1; }
ensure_packages hyperfine python3

use_work runtime-unpack 'rm -rf "$WORK/cache" "$WORK/copy" "$WORK/floor" "$WORK/book" "$WORK"/*.json'
"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/book" --title Bench --portable --quiet
export XDG_CACHE_HOME="$WORK/cache" QT_QPA_PLATFORM=no-such-platform
unset DISPLAY WAYLAND_DISPLAY
"$WORK/book" >/dev/null 2>&1 || true
runtime="$(find "$XDG_CACHE_HOME/book-viewer" -mindepth 1 -maxdepth 1 -type d)"
[ -x "$runtime/book-viewer" ] || { echo "the book unpacked no runtime" >&2; exit 1; }
cp -r "$runtime" "$WORK/source"

# One --prepare per command, in the commands' order.
hyperfine --runs "$RUNS" --warmup 1 -i --export-json "$WORK/times.json" \
  --prepare "rm -rf $XDG_CACHE_HOME" --prepare true --prepare "rm -rf $WORK/copy" \
  --prepare "rm -rf $WORK/floor && mkdir $WORK/floor" \
  -n first -n warm -n copy -n floor "$WORK/book" "$WORK/book" "cp -r $WORK/source $WORK/copy" \
  "$TREE_COPY $WORK/source $WORK/floor $(nproc)" >/dev/null
rm -rf "$WORK/source"

python3 - "$WORK/times.json" "$(du -sb "$runtime" | cut -f1)" "$(stat -c %s "$WORK/book")" "$(nproc)" <<'PY'
import json, statistics, sys
runs = {r["command"]: r["times"] for r in json.load(open(sys.argv[1]))["results"]}
size, book, cores = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
med = {k: statistics.median(v) for k, v in runs.items()}
unpack = med["first"] - med["warm"]
print("runtime %.0f MB unpacked; portable sample book %.1f MB; %s cores" % (size / 1e6, book / 1e6, cores))
print("median over %d runs: first start %.0f ms, warm start %.0f ms, cp -r %.0f ms, tree_copy on %s threads %.0f ms" %
      (len(runs["first"]), med["first"] * 1e3, med["warm"] * 1e3, med["copy"] * 1e3, cores, med["floor"] * 1e3))
print("unpacking (first - warm) %.0f ms = %.2fx cp -r of the unpacked runtime, %.2fx the parallel copy (%.0f MB/s)" %
      (unpack * 1e3, unpack / med["copy"], unpack / med["floor"], size / unpack / 1e6))
PY
