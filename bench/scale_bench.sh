#!/usr/bin/env bash
# Large books and many files, in two parts, each in one hyperfine run per tree:
#
# 1. Extract and pack against their peers: for Debian's Python and C++ reference
#    HTML (where installed), a generated book of about 1 GB and a tree of 100,000
#    small files, book-binder extract against tree_copy (the same tree copied on
#    every core: the floor) and book-binder pack against zip -qr -6; prints each
#    ratio.
# 2. Pack scaling: 500 files making 10 MB, 100 MB and 1 GB, the 1 GB as 5,000
#    files, and 1.2 GB as 40 files of 30 MB; prints each time, the exponent of the
#    time in the bytes for the 500 files, and the time per byte of the few large
#    files and of 500 files against the 5,000 files.
#
#   bench/scale_bench.sh [BUILD_DIR]      (default: build)
#   env: RUNS=3, WORK=folder (default: a new one under /var/tmp), KEEP=1,
#        PARTS="peers scaling" (either or both), TREES="pydoc cppref g1 k100"
#        (part 1's trees), TOOLS=folder of tree_copy (default BUILD_DIR/bench),
#        BASE=an older book-binder, timed in the same pack runs as this one
#        (part 1), so a change shows before and after under the same load
set -euo pipefail

RUNS="${RUNS:-3}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
TOOLS="${TOOLS:-$BUILD/bench}"
COPY="$TOOLS/tree_copy"
need_built "$BINDER" "$COPY"
BASE="${BASE:-}"
[ -z "$BASE" ] || need_built "$BASE"
ensure_packages hyperfine zip python3 python3.11-doc cppreference-doc-en-html
PARTS="${PARTS:-peers scaling}"
TREES="${TREES:-pydoc cppref g1 k100}"
CORES=$(nproc)

use_work book-scale-bench 'rm -rf "$WORK/x" "$WORK"/out.* "$WORK"/*.json'
cd "$WORK"
echo "cores: $CORES; load: $(uptime | sed 's/.*load average/load average/')"

describe() { echo "$1: $(find "$1.src" -type f | wc -l) files, $(du -sb "$1.src" | cut -f1) bytes"; }
warm() { find "$1.src" -type f -print0 | xargs -0 cat > /dev/null; }

if [[ " $PARTS " == *" peers "* ]]; then
  for name in $TREES; do
    make_tree "$name"
    echo
    describe "$name"
    "$BINDER" pack "$name.src" -o "$name.zlb" -q
    echo "  archive $(stat -c %s "$name.zlb") bytes"
    warm "$name"
    hyperfine --warmup 1 --runs "$RUNS" --export-json "$name.extract.json" --style basic \
      --prepare "rm -rf '$WORK/x' && mkdir '$WORK/x' && sync" \
      -n "book-binder extract" "'$BINDER' extract '$WORK/$name.zlb' '$WORK/x'" \
      -n "tree_copy $CORES threads" "'$COPY' '$WORK/$name.src' '$WORK/x' $CORES"
    rm -rf "$WORK/x"
    base=()
    [ -z "$BASE" ] || base=(-n "base pack" "'$BASE' pack '$WORK/$name.src' -o '$WORK/out.base.zlb' -q")
    hyperfine --warmup 1 --runs "$RUNS" --export-json "$name.pack.json" --style basic \
      -n "book-binder pack" "'$BINDER' pack '$WORK/$name.src' -o '$WORK/out.zlb' -q" "${base[@]}" \
      -n "zip -qr -6" "rm -f '$WORK/out.zip'; cd '$WORK/$name.src' && zip -qr -6 '$WORK/out.zip' ."
    if [ -n "$BASE" ]; then cmp -s "$WORK/out.zlb" "$WORK/out.base.zlb" && echo "  the same bytes as the base's"; fi
  done
  echo
  echo "against the peers (mean times):"
  python3 - $TREES <<'PY'
import json, sys
for name in sys.argv[1:]:
    e = {x["command"]: x["mean"] for x in json.load(open(name + ".extract.json"))["results"]}
    p = {x["command"]: x["mean"] for x in json.load(open(name + ".pack.json"))["results"]}
    ex = e["book-binder extract"]
    floor = [v for k, v in e.items() if k.startswith("tree_copy")][0]
    print("  %-7s extract %7.0f ms, floor %7.0f ms: %.2fx   pack %8.0f ms, zip -6 %8.0f ms: %.3f" %
          (name, ex * 1e3, floor * 1e3, ex / floor, p["book-binder pack"] * 1e3, p["zip -qr -6"] * 1e3,
           p["book-binder pack"] / p["zip -qr -6"]), end="")
    if "base pack" in p:
        print("   base %8.0f ms: %.3f" % (p["base pack"] * 1e3, p["base pack"] / p["zip -qr -6"]), end="")
    print()
PY
fi

if [[ " $PARTS " == *" scaling "* ]]; then
  SCALE="s10m s100m s1g f5000 b40"
  args=()
  for name in $SCALE; do
    make_tree "$name"
    describe "$name"
    warm "$name"
    args+=(-n "$name" "'$BINDER' pack '$WORK/$name.src' -o '$WORK/out.$name.zlb' -q")
  done
  echo
  hyperfine --warmup 1 --runs "$RUNS" --export-json scaling.json --style basic "${args[@]}"
  for name in $SCALE; do du -sb "$name.src" | cut -f1 > "$name.bytes"; done
  echo
  echo "pack scaling (mean times):"
  python3 - $SCALE <<'PY'
import json, math, sys
t = {x["command"]: x["mean"] for x in json.load(open("scaling.json"))["results"]}
b = {n: int(open(n + ".bytes").read()) for n in sys.argv[1:]}
for n in sys.argv[1:]:
    print("  %-6s %11d bytes %8.2f s" % (n, b[n], t[n]))
exp = lambda x, y: math.log(t[y] / t[x]) / math.log(b[y] / b[x])
print("  500 files, exponent of the time in the bytes: 10 MB->100 MB %.2f, 100 MB->1 GB %.2f, 10 MB->1 GB %.2f"
      % (exp("s10m", "s100m"), exp("s100m", "s1g"), exp("s10m", "s1g")))
per = lambda n: t[n] / b[n]
print("  time per byte against 5,000 files: 500 files %.2fx, 40 files of 30 MB %.2fx"
      % (per("s1g") / per("f5000"), per("b40") / per("f5000")))
PY
fi
