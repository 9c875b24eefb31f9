#!/usr/bin/env bash
# The archive's goals, each as a ratio against a peer in the same run, per tree:
#
#   extract      book-binder extract / tree_copy on every core (the floor)
#   pack CPU     user+sys of book-binder pack / of zlib -6 over the same files on one thread (zlib_files)
#   pack         wall time of book-binder pack / of tar -I pigz (every core, deflate -6)
#   size         the archive / zip -6 of the same files
#   peak memory  maximum resident size of pack, extract and verify
#
#   bench/goals_bench.sh [BUILD_DIR]     (default: build)
#   env: TREES="pydoc cppref g1 k100" (also s1g: 500 files of 2 MB, b40: 40 files
#        of 30 MB), RUNS=5 (hyperfine runs; medians of 3 for CPU and memory),
#        WORK=folder (trees kept there), KEEP=1, BASE=folder of another build,
#        whose book-binder is measured beside this one in every row
set -euo pipefail

RUNS="${RUNS:-5}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
COPY="$BUILD/bench/tree_copy"
ZLIB="$BUILD/bench/zlib_files"
need_built "$BINDER" "$COPY" "$ZLIB"
BASE="${BASE:-}"
BASE_BINDER=""
[ -z "$BASE" ] || { BASE_BINDER="$(cd "$BASE" && pwd)/bin/book-binder"; need_built "$BASE_BINDER"; }
ensure_packages hyperfine zip pigz time python3 python3.11-doc cppreference-doc-en-html
TREES="${TREES:-pydoc cppref g1 k100}"
CORES=$(nproc)

use_work book-goals-bench 'rm -rf "$WORK/x" "$WORK"/out.* "$WORK"/*.json "$WORK"/*.times'
cd "$WORK"
echo "cores: $CORES; load before: $(uptime | sed 's/.*load average/load average/')"


# cpu_mem LABEL COMMAND...: three runs, one "LABEL user+sys peakKB" line each.
cpu_mem() {
  local label=$1; shift
  for _ in 1 2 3; do
    /usr/bin/time -f "$label %U %S %M" -a -o "$WORK/$tree.times" "$@" >/dev/null
  done
}

for tree in $TREES; do
  make_tree "$tree"
  find "$tree.src" -type f -print0 | xargs -0 cat > /dev/null
  echo
  echo "$tree: $(find "$tree.src" -type f | wc -l) files, $(du -sb "$tree.src" | cut -f1) bytes"
  rm -f "$tree.times"
  binders=(new "$BINDER")
  [ -z "$BASE_BINDER" ] || binders+=(base "$BASE_BINDER")

  rm -f out.zip; (cd "$tree.src" && zip -qr -6 "$WORK/out.zip" .)
  echo "zip $(stat -c %s out.zip)" >> "$tree.times"
  extract=() pack=()
  for ((k = 0; k < ${#binders[@]}; k += 2)); do
    name=${binders[k]} bin=${binders[k + 1]}
    "$bin" pack "$tree.src" -o "out.$name.zlb" -q
    echo "size.$name $(stat -c %s "out.$name.zlb")" >> "$tree.times"
    extract+=(-n "extract $name" "'$bin' extract '$WORK/out.$name.zlb' '$WORK/x'")
    pack+=(-n "pack $name" "'$bin' pack '$WORK/$tree.src' -o '$WORK/out.p.zlb' -q")
  done
  [ -z "$BASE_BINDER" ] || { cmp -s out.new.zlb out.base.zlb && echo "  the same bytes as the base's" || true; }
  hyperfine --warmup 1 --runs "$RUNS" --export-json "$tree.extract.json" --style none \
    --prepare "rm -rf '$WORK/x' && mkdir '$WORK/x' && sync" "${extract[@]}" \
    -n "tree_copy" "'$COPY' '$WORK/$tree.src' '$WORK/x' $CORES"
  hyperfine --warmup 1 --runs "$RUNS" --export-json "$tree.pack.json" --style none "${pack[@]}" \
    -n "tar -I pigz" "tar -I pigz -cf '$WORK/out.tgz' -C '$WORK/$tree.src' ."
  cpu_mem zlib "$ZLIB" "$tree.src" 6
  for ((k = 0; k < ${#binders[@]}; k += 2)); do
    name=${binders[k]} bin=${binders[k + 1]}
    cpu_mem "pack.$name" "$bin" pack "$tree.src" -o out.p.zlb -q
    cpu_mem "verify.$name" "$bin" verify "out.$name.zlb"
    rm -rf x; mkdir x
    for _ in 1 2 3; do
      rm -rf x; mkdir x
      /usr/bin/time -f "extract.$name %U %S %M" -a -o "$tree.times" "$bin" extract "out.$name.zlb" x >/dev/null
    done
  done
  rm -rf x
  python3 - "$tree" "${#binders[@]}" <<'PY'
import json, statistics, sys
tree, n = sys.argv[1], int(sys.argv[2]) // 2
names = ["new", "base"][:n]
e = {x["command"]: x["median"] for x in json.load(open(tree + ".extract.json"))["results"]}
p = {x["command"]: x["median"] for x in json.load(open(tree + ".pack.json"))["results"]}
cpu, mem, size = {}, {}, {}
for line in open(tree + ".times"):
    f = line.split()
    if f[0] in ("zip",) or f[0].startswith("size."):
        size[f[0].replace("size.", "")] = int(f[1])
        continue
    if len(f) < 4 or not f[1].replace(".", "").isdigit():
        continue
    cpu.setdefault(f[0], []).append(float(f[1]) + float(f[2]))
    mem.setdefault(f[0], []).append(int(f[3]))
med = lambda v: statistics.median(v)
for name in names:
    print("  %-4s extract/tree_copy %.2f | pack CPU/zlib -6 %.2f | pack/tar -I pigz %.2f | size/zip -6 %.3f | "
          "peak MB pack %.0f, extract %.0f, verify %.0f" % (
              name, e["extract " + name] / e["tree_copy"], med(cpu["pack." + name]) / med(cpu["zlib"]),
              p["pack " + name] / p["tar -I pigz"], size[name] / size["zip"],
              max(mem["pack." + name]) / 1024, max(mem["extract." + name]) / 1024, max(mem["verify." + name]) / 1024))
print("  (medians: extract %s, tree_copy %.0f ms; pack %s, tar -I pigz %.0f ms; zlib -6 CPU %.2f s)" % (
    ", ".join("%s %.0f ms" % (k, e["extract " + k] * 1e3) for k in names), e["tree_copy"] * 1e3,
    ", ".join("%s %.0f ms" % (k, p["pack " + k] * 1e3) for k in names), p["tar -I pigz"] * 1e3, med(cpu["zlib"])))
PY
  echo "  load after: $(uptime | sed 's/.*load average/load average/')"
done
