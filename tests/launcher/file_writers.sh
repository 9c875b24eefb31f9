#!/usr/bin/env bash
# Every file of the runtime is written by one thread at a time: no worker waits
# inside a write for another worker's write to the same file, which the kernel
# would make it wait for. The runtime holds a file of many frames that inflate
# much faster than they are written, so workers that each wrote the frames they
# inflated would meet there; strace records when each write begins and ends.
source "$(dirname "$0")/lib.sh"
command -v strace > /dev/null || { echo "SKIP: needs strace"; exit 77; }
[ "$(nproc)" -gt 1 ] || { echo "SKIP: needs more than one core"; exit 77; }
FRAMES=12
extra_runtime_files() { yes 'a line of a large library' | head -c $((FRAMES * 4 * 1024 * 1024 - 999)) > "$1/lib/libwide.so.1" || true; }
make_book
reader_folder "$WORK/c"
start "$WORK/c/cache" "$BOOK" strace -f -qq -ttt -T -e trace=pwrite64 -e signal=none -o "$WORK/writes"
expect_genuine "the start under strace"
cmp "$WORK/runtime/lib/libwide.so.1" "$WORK/c/cache/book-viewer/$RUNTIME_NAME/lib/libwide.so.1" ||
  fail "the large file was not unpacked as it is"

# Each write as "descriptor begin end thread", from whole lines and from the two
# halves strace splits a write into when another thread's call comes between.
awk '
  / pwrite64\(/ && /<unfinished/ { split($3, a, /[(,]/); fd[$1] = a[2]; begin[$1] = $2; next }
  /<\.\.\. pwrite64 resumed>/ { if ($1 in begin) print fd[$1], begin[$1], $2, $1; delete begin[$1]; next }
  / pwrite64\(/ { split($3, a, /[(,]/); d = $NF; gsub(/[<>]/, "", d); printf "%s %s %.6f %s\n", a[2], $2, $2 + d, $1 }
' "$WORK/writes" | sort -k1,1n -k2,2n > "$WORK/intervals"
[ "$(wc -l < "$WORK/intervals")" -ge "$FRAMES" ] || fail "strace saw $(wc -l < "$WORK/intervals") writes: $(head -c 2000 "$WORK/writes")"
# Two writes into one open file at once, by two threads.
overlaps=$(awk '
  $1 != fd { fd = $1; end = 0 }
  { if ($2 < end && $4 != thread) n++; if ($3 > end) { end = $3; thread = $4 } }
  END { print n + 0 }
' "$WORK/intervals")
[ "$overlaps" -eq 0 ] || fail "$overlaps writes began while another thread was writing the same file"
echo "PASS: one writer per file ($(wc -l < "$WORK/intervals") writes)"
