#!/usr/bin/env bash
# Times unpacking a generated documentation-shaped book with book-binder extract
# against bsdtar -xf (.tar.gz, gzip's default level), unzip -q (.zip) and cp -r
# of the unpacked tree (the floor), each into a fresh folder, in one hyperfine
# run; prints the ratios against bsdtar. Then the peak memory of book-binder
# extract for the book and for one twice as large.
#
#   bench/extract_bench.sh [BUILD_DIR]      (default: build)
#   env: WORK=folder to use (default: a new one under /var/tmp), RUNS=10, KEEP=1
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
BINDER="$BUILD/bin/book-binder"
RUNS="${RUNS:-10}"
[ -x "$BINDER" ] || { echo "no $BINDER: build first (cmake --build $BUILD)" >&2; exit 1; }
source "$ROOT/scripts/common.sh"
ensure_packages hyperfine libarchive-tools zip unzip time python3

# A folder made here goes at the end (unless KEEP=1); one handed in stays, less
# what the run unpacked into it.
if [ -z "${WORK:-}" ]; then
  WORK="$(mktemp -d /var/tmp/book-bench-XXXXXX)"
  [ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT
else
  mkdir -p "$WORK"
  trap 'rm -rf "$WORK/x"' EXIT
fi
cd "$WORK"

make_inputs() {   # name scale
  local name=$1 scale=$2
  [ -d "$name.src" ] || python3 "$ROOT/bench/gen_book.py" --out "$name.src" --scale "$scale"
  "$BINDER" pack "$name.src" -o "$name.zlb" >/dev/null
  (cd "$name.src" && tar -cf - . | gzip > "../$name.tar.gz")
  rm -f "$name.zip"
  (cd "$name.src" && zip -q -r "../$name.zip" .)
}

make_inputs book 1
python3 - <<'EOF2'
import os
def tree(d):
    n = b = 0
    for root, dirs, files in os.walk(d):
        for f in files:
            n += 1
            b += os.path.getsize(os.path.join(root, f))
    return n, b, sum(len(dirs) for _, dirs, _ in os.walk(d))
n, b, folders = tree("book.src")
print("book: %d files in %d folders, %d bytes" % (n, folders, b))
for f in ("book.zlb", "book.tar.gz", "book.zip"):
    print("  %-12s %10d bytes  %.2fx" % (f, os.path.getsize(f), b / os.path.getsize(f)))
EOF2

hyperfine --warmup 2 --runs "$RUNS" --export-json results.json --style basic \
  --prepare "rm -rf '$WORK/x' && mkdir '$WORK/x' && sync" \
  -n "book-binder extract" "'$BINDER' extract '$WORK/book.zlb' '$WORK/x'" \
  -n "bsdtar -xf" "bsdtar -xf '$WORK/book.tar.gz' -C '$WORK/x'" \
  -n "unzip -q" "unzip -q '$WORK/book.zip' -d '$WORK/x'" \
  -n "cp -r" "cp -r '$WORK/book.src/.' '$WORK/x/'"

python3 - results.json <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["bsdtar -xf"]["mean"]
print("\nmean time and ratio against bsdtar -xf:")
for name, x in r.items():
    print("  %-22s %8.1f ms  +- %5.1f   %.2fx" % (name, x["mean"] * 1e3, x["stddev"] * 1e3, x["mean"] / base))
EOF

# Peak memory: the same book and one twice its size.
make_inputs book2 2
echo
echo "peak memory of book-binder extract (maximum resident set size):"
for name in book book2; do
  rm -rf x && mkdir x
  kb=$(/usr/bin/time -v "$BINDER" extract "$name.zlb" x 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
  printf '  %-6s %10d bytes of files: %6d KiB\n' "$name" "$(du -sb "$name.src" | cut -f1)" "$kb"
done
