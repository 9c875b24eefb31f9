#!/usr/bin/env bash
# Time to the first page title of the portable sample book on readers' desktops: in
# the Debian 11, 12 and 13 desktop roots the tests use (tests/e2e/desktop_root.sh;
# made when missing), first start (empty cache) and warm start, against the plain
# book on this machine, in one run with interleaved rounds. Needs root (chroot).
#
#   bench/portable_roots_bench.sh [BUILD_DIR]      (default: build)
#   env: RUNS=5, SUITES="bullseye bookworm trixie", WORK=folder
set -euo pipefail

RUNS="${RUNS:-5}"
SUITES="${SUITES:-bullseye bookworm trixie}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
WATCH="$ROOT/bench/startup/time_to_caption.sh"
need_built "$BINDER" "$BUILD/bin/book-viewer" "$BUILD/bin/book-launcher"
[ "$(id -u)" -eq 0 ] || { echo "entering the roots needs root" >&2; exit 1; }
ensure_packages xdotool python3 xvfb debootstrap

use_work book-roots 'rm -rf "$WORK/tmp" "$WORK/runtime" "$WORK/home" "$WORK"/*.ms "$WORK/display" "$WORK/plain" "$WORK/portable"'
start_engine_display -noreset
"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/plain" --title Bench --quiet
"$BINDER" bind "$ROOT/examples/sample-book" index.html -o "$WORK/portable" --title Bench --portable --quiet
caption="Bench - $(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$ROOT/examples/sample-book/index.html" | head -n 1)"
mkdir -p "$WORK/home"

# in_root ROOT COMMAND...: COMMAND in the root, in a mount namespace of its own with
# this machine's X socket and WORK in it; the process keeps the pid it was started with.
in_root() {
  local root="$1"; shift
  mkdir -p "$root$WORK" "$root/tmp/.X11-unix"
  exec unshare --mount --propagation private bash -c '
    root="$1"; work="$2"; shift 2
    mount --rbind "$root" "$root" && mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
    mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" && mount --bind "$work" "$root$work" &&
    cd "$root" && mount --move . / && exec chroot . "$@"' bash "$root" "$WORK" \
    /usr/bin/env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$WORK/home" TMPDIR="$TMPDIR" \
      XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 \
      QTWEBENGINE_CHROMIUM_FLAGS="$QTWEBENGINE_CHROMIUM_FLAGS" "$@"
}
export -f in_root
export WORK DISPLAY TMPDIR XDG_RUNTIME_DIR QTWEBENGINE_CHROMIUM_FLAGS

roots=()
for suite in $SUITES; do
  if root="$("$ROOT/tests/e2e/desktop_root.sh" "$suite")"; then roots+=("$suite=$root"); else echo "no $suite root: left out" >&2; fi
done
: > "$WORK/plain.ms"
"$WATCH" "$caption" "$WORK/plain" >/dev/null
for entry in "${roots[@]}"; do : > "$WORK/${entry%%=*}.first.ms"; : > "$WORK/${entry%%=*}.warm.ms"; done
for _ in $(seq "$RUNS"); do
  "$WATCH" "$caption" "$WORK/plain" >> "$WORK/plain.ms"
  for entry in "${roots[@]}"; do
    suite="${entry%%=*}" root="${entry#*=}"
    rm -rf "$WORK/home/.cache"
    "$WATCH" "$caption" bash -c 'in_root "$0" "$WORK/portable"' "$root" >> "$WORK/$suite.first.ms"
    "$WATCH" "$caption" bash -c 'in_root "$0" "$WORK/portable"' "$root" >> "$WORK/$suite.warm.ms"
  done
done

python3 - "$WORK" "$(nproc)" "${roots[@]%%=*}" <<'PY'
import statistics, sys, os
w, cores, suites = sys.argv[1], sys.argv[2], sys.argv[3:]
def load(n): return [int(x) for x in open(os.path.join(w, n + ".ms")) if x.strip()]
p = load("plain"); base = statistics.median(p)
print("time to first page title (ms) on %s cores, median, min, max over %d runs; ratio to the plain book here" % (cores, len(p)))
print("  %-34s %6.0f %6d %6d" % ("plain book, this machine", base, min(p), max(p)))
for s in suites:
    for kind in ("first", "warm"):
        t = load(s + "." + kind)
        print("  %-34s %6.0f %6d %6d   %.2fx" % ("portable, %s root, %s start" % (s, kind), statistics.median(t), min(t), max(t), statistics.median(t) / base))
PY
