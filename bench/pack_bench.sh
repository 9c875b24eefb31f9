#!/usr/bin/env bash
# Times packing a generated documentation-shaped folder with book-binder pack
# against zip -qr -6 of the same folder, in one hyperfine run per tree, on a tree
# of about 1,000 files and one of about 4,500; prints each tree's ratio
# book-binder / zip, and checks that the archive packed on every core is byte
# for byte the one packed on one (--jobs 1).
#
#   bench/pack_bench.sh [BUILD_DIR]      (default: build)
#   env: WORK=folder to use (default: a new one under /var/tmp), RUNS=10, KEEP=1
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
need_built "$BINDER"
ensure_packages hyperfine zip python3

use_work book-pack-bench 'rm -f "$WORK"/out.*'
cd "$WORK"

echo "cores: $(nproc)"
for tree in small:1 large:4.5; do
  name=${tree%%:*}
  scale=${tree#*:}
  [ -d "$name.src" ] || python3 "$ROOT/bench/gen_book.py" --out "$name.src" --scale "$scale"
  files=$(find "$name.src" -type f | wc -l)
  bytes=$(du -sb "$name.src" | cut -f1)
  echo
  echo "== $name: $files files, $bytes bytes"
  # Warm the page cache so both sides read from memory.
  cat $(find "$name.src" -type f) > /dev/null
  hyperfine --warmup 2 --runs "$RUNS" --export-json "$name.json" --style basic \
    -n "book-binder pack" "'$BINDER' pack '$WORK/$name.src' -o '$WORK/out.zlb'" \
    -n "zip -qr -6" "rm -f '$WORK/out.zip'; cd '$WORK/$name.src' && zip -qr -6 '$WORK/out.zip' ."
  python3 - "$name.json" <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
b, z = r["book-binder pack"], r["zip -qr -6"]
print("book-binder pack %.1f ms, zip -qr -6 %.1f ms: ratio %.3f" % (b["mean"] * 1e3, z["mean"] * 1e3, b["mean"] / z["mean"]))
EOF
  "$BINDER" pack "$name.src" -o out.zlb >/dev/null
  if "$BINDER" pack --help | grep -q -- --jobs; then
    "$BINDER" pack "$name.src" -o out.one.zlb --jobs 1 >/dev/null
    cmp out.zlb out.one.zlb && echo "same bytes on every core as on one"
  fi
  ls -l out.zlb out.zip | awk '{print "  " $9 ": " $5 " bytes"}'
done
