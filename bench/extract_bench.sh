#!/usr/bin/env bash
# Times unpacking documentation trees with book-binder extract against bsdtar -xf
# and unzip -q of a .zip of the same files (zip's default level), cp -r of the
# unpacked tree and tree_copy (the same tree copied on every core: the floor),
# each into a fresh folder, in one hyperfine run per tree; prints the ratios
# against bsdtar and against the floor. Then the peak memory of book-binder
# extract for a generated book and for one twice as large.
#
#   bench/extract_bench.sh [BUILD_DIR]      (default: build)
#   env: WORK=folder to use (default: a new one under /var/tmp), RUNS=10, KEEP=1,
#        TREES="name=folder ..." (default: Debian's Python and C++ reference
#        HTML where installed, else generated books of about 1,000 and 4,000
#        files; "name=gen:SCALE" generates one), TOOLS=folder of tree_copy
#        (default BUILD_DIR/bench), BEFORE=another build folder (its book-binder
#        extract is timed in the same run)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
COPY="${TOOLS:-$BUILD/bench}/tree_copy"
CORES=$(nproc)
need_built "$BINDER" "$COPY"
ensure_packages hyperfine libarchive-tools zip unzip time python3 python3.11-doc cppreference-doc-en-html

# A folder handed in stays, less what the run unpacked into it.
use_work book-bench 'rm -rf "$WORK/x"'
cd "$WORK"

PYDOC=/usr/share/doc/python3.11/html
CPPREF=/usr/share/cppreference/doc/html
if [ -z "${TREES:-}" ]; then
  TREES=""
  if [ -d "$PYDOC" ]; then TREES+=" pydoc=$PYDOC"; else TREES+=" gen1=gen:1"; fi
  if [ -d "$CPPREF" ]; then TREES+=" cppref=$CPPREF"; else TREES+=" gen4=gen:4"; fi
fi

# make_inputs NAME SOURCE: NAME.src (a copy with links resolved: pack takes no
# links), NAME.zlb and NAME.zip
make_inputs() {
  local name=$1 source=$2
  if [ ! -d "$name.src" ]; then
    case "$source" in
      gen:*) python3 "$ROOT/bench/gen_book.py" --out "$name.src" --scale "${source#gen:}" >/dev/null ;;
      *) cp -rL "$source" "$name.src" ;;
    esac
  fi
  "$BINDER" pack "$name.src" -o "$name.zlb" >/dev/null
  [ -f "$name.zip" ] || (cd "$name.src" && zip -q -r "../$name.zip" .)
}

describe() {   # name
  python3 - "$1" <<'PY'
import os, sys
name = sys.argv[1]
n = b = folders = 0
for root, dirs, files in os.walk(name + ".src"):
    folders += len(dirs)
    for f in files:
        n += 1
        b += os.path.getsize(os.path.join(root, f))
print("\n%s: %d files in %d folders, %d bytes" % (name, n, folders, b))
for f in (name + ".zlb", name + ".zip"):
    print("  %-12s %10d bytes  %.2fx" % (f, os.path.getsize(f), b / os.path.getsize(f)))
PY
}

ratios() {   # name.json name
  python3 - "$1" "$2" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["bsdtar -xf"]["mean"]
floor = r["tree_copy"]["mean"]
print("\n%s: mean time and ratio against bsdtar -xf and against the floor (tree_copy):" % sys.argv[2])
for name, x in r.items():
    print("  %-22s %8.1f ms  +- %5.1f   %.2fx  %.2fx" % (name, x["mean"] * 1e3, x["stddev"] * 1e3, x["mean"] / base,
                                                      x["mean"] / floor))
PY
}

names=()
for tree in $TREES; do
  name=${tree%%=*}
  names+=("$name")
  make_inputs "$name" "${tree#*=}"
  describe "$name"
  before=()
  if [ -n "${BEFORE:-}" ]; then
    before=(-n "book-binder extract (BEFORE)" "'$BEFORE/bin/book-binder' extract '$WORK/$name.zlb' '$WORK/x'")
  fi
  hyperfine --warmup 2 --runs "$RUNS" --export-json "$name.json" --style basic \
    --prepare "rm -rf '$WORK/x' && mkdir '$WORK/x' && sync" \
    -n "book-binder extract" "'$BINDER' extract '$WORK/$name.zlb' '$WORK/x'" "${before[@]}" \
    -n "bsdtar -xf" "bsdtar -xf '$WORK/$name.zip' -C '$WORK/x'" \
    -n "unzip -q" "unzip -q '$WORK/$name.zip' -d '$WORK/x'" \
    -n "cp -r" "cp -r '$WORK/$name.src/.' '$WORK/x/'" \
    -n "tree_copy" "'$COPY' '$WORK/$name.src' '$WORK/x' $CORES"
  ratios "$name.json" "$name"
done

# Peak memory: a generated book and one twice its size.
echo
echo "peak memory of book-binder extract (maximum resident set size):"
for scale in 1 2; do
  name=mem$scale
  [ -d "$name.src" ] || python3 "$ROOT/bench/gen_book.py" --out "$name.src" --scale "$scale" >/dev/null
  "$BINDER" pack "$name.src" -o "$name.zlb" >/dev/null
  rm -rf x && mkdir x
  kb=$(/usr/bin/time -v "$BINDER" extract "$name.zlb" x 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
  printf '  %-6s %10d bytes of files: %6d KiB\n' "$name" "$(du -sb "$name.src" | cut -f1)" "$kb"
done

echo
echo "summary (mean time against bsdtar -xf and the floor):"
for name in "${names[@]}"; do
  python3 - "$name.json" "$name" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
e = r["book-binder extract"]
print("  %-8s extract %7.1f ms, bsdtar -xf %7.1f ms: %.2fx; floor %7.1f ms: %.2fx" %
      (sys.argv[2], e * 1e3, r["bsdtar -xf"] * 1e3, e / r["bsdtar -xf"], r["tree_copy"] * 1e3, e / r["tree_copy"]))
if "book-binder extract (BEFORE)" in r:
    b = r["book-binder extract (BEFORE)"]
    print("  %-8s BEFORE  %7.1f ms: floor %.2fx" % (sys.argv[2], b * 1e3, b / r["tree_copy"]))
PY
done
