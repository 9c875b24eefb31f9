# Shared by the benchmark scripts, sourced with the script's own arguments: ROOT,
# BUILD (the first argument, default build/), BINDER, RUNS (default 10), and the
# set-up's package installer. Each script names the programs it needs.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"   # sets ROOT
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
BINDER="$BUILD/bin/book-binder"
RUNS="${RUNS:-10}"

# need_built FILE...: each is a program of the build, or the script ends.
need_built() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "no $f: build first (cmake --build $BUILD)" >&2; exit 1; }
  done
}

# use_work NAME CLEAN: WORK is the folder handed in (made when missing), of which
# the command CLEAN removes at the end what the run made; or else a new one,
# /var/tmp/NAME-XXXXXX, removed whole at the end unless KEEP=1.
# The exit trap also ends the X server that start_engine_display started.
XVFB_PID=""
end_display() { [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true; }
use_work() {
  if [ -z "${WORK:-}" ]; then
    WORK="$(mktemp -d "/var/tmp/$1-XXXXXX")"
    if [ "${KEEP:-0}" = 1 ]; then trap end_display EXIT; else trap 'end_display; rm -rf "$WORK"' EXIT; fi
  else
    mkdir -p "$WORK"
    trap "end_display; $2" EXIT
  fi
}

# start_engine_display [XVFB OPTIONS]...: the browser engine's environment for the
# start-up benchmarks (its own TMPDIR and runtime folder in WORK, off the GPU, the
# sandbox off only for root) and, without a DISPLAY, a private X server.
start_engine_display() {
  if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
  export QT_QPA_PLATFORM=xcb
  export TMPDIR="$WORK/tmp" XDG_RUNTIME_DIR="$WORK/runtime"
  mkdir -p "$TMPDIR"; mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  if [ -z "${DISPLAY:-}" ]; then
    : > "$WORK/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp "$@" 3>"$WORK/display" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(tr -d '\n' < "$WORK/display")"
  fi
}

# make_tree NAME: the tree NAME as NAME.src in the current folder, made once (a WORK
# folder handed in keeps it): Debian's Python or C++ reference, or one of
# gen_book.py's.
make_tree() {
  local name=$1 gen="$ROOT/bench/gen_book.py"
  [ -d "$name.src" ] && return
  case "$name" in
    pydoc) cp -rL /usr/share/doc/python3.11/html "$name.src" ;;
    cppref) cp -rL /usr/share/cppreference/doc/html "$name.src" ;;
    g1) python3 "$gen" --out "$name.src" --scale 15 >/dev/null ;;          # about 1 GB in 15,000 pages
    k100) python3 "$gen" --out "$name.src" --files 100000 --bytes 3e8 ;;   # 100,000 files of about 3 KB
    s10m) python3 "$gen" --out "$name.src" --files 500 --bytes 1e7 ;;
    s100m) python3 "$gen" --out "$name.src" --files 500 --bytes 1e8 ;;
    s1g) python3 "$gen" --out "$name.src" --files 500 --bytes 1e9 ;;
    f5000) python3 "$gen" --out "$name.src" --files 5000 --bytes 0.96e9 ;;
    b40) python3 "$gen" --out "$name.src" --files 40 --bytes 1.2e9 ;;
    *) echo "unknown tree $name" >&2; exit 2 ;;
  esac
}
