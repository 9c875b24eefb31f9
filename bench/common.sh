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
use_work() {
  if [ -z "${WORK:-}" ]; then
    WORK="$(mktemp -d "/var/tmp/$1-XXXXXX")"
    [ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT
  else
    mkdir -p "$WORK"
    trap "$2" EXIT
  fi
}
