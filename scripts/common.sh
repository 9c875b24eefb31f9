# Shared by run.sh and test.sh: installs what is missing, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

# Debian packages that building and opening the sample book need (run.sh): the
# build makes the tests' programs too, and gathers the portable runtime with
# patchelf; with no display, the book is shown on a virtual one (xvfb-run needs
# xauth), found by its caption (xdotool) and photographed (scrot).
BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev libgtest-dev libzstd-dev patchelf
  qt6-base-dev qt6-base-dev-tools libxcb1-dev qt6-webengine-dev qt6-webengine-dev-tools libgl-dev
  xvfb xauth xdotool scrot
)
# And what the tests need besides (test.sh).
TEST_PACKAGES=(
  xclip x11-utils x11-apps openbox jwm
  dpkg-dev bash-completion man-db desktop-file-utils lintian
  debootstrap strace
)
PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")

# How long apt-get waits for another package manager (an unattended upgrade, a
# software centre, another apt-get) to let go of its locks, in seconds.
APT_LOCK_WAIT="${APT_LOCK_WAIT:-900}"
APT_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# Prints "LOCK PID COMMAND" for every lock of apt's and dpkg's that a process
# holds now (read from /proc/locks, which anyone may read).
apt_lock_holders() {
  local lock dev ino
  [ -r /proc/locks ] || return 0
  for lock in "${APT_LOCKS[@]}"; do
    [ -e "$lock" ] || continue
    read -r dev ino < <(stat -c '%d %i' "$lock")
    # /proc/locks: "N: KIND ADVISORY MODE PID MAJOR:MINOR:INODE START END" (hex
    # major and minor); a "->" line is a process waiting, not holding.
    awk -v lock="$lock" -v major="$(printf '%02x' $(( (dev >> 8) & 0xfff )))" \
        -v minor="$(printf '%02x' $(( (dev & 0xff) | ((dev >> 12) & 0xfff00) )))" -v ino="$ino" \
        '$2 != "->" && $6 == major ":" minor ":" ino { print lock, $5 }' /proc/locks
  done | while read -r lock pid; do
    echo "$lock $pid $(cat "/proc/$pid/comm" 2>/dev/null || echo '?')"
  done
}

# apt-get ARGS..., as root (through sudo when needed), waiting its turn: while
# another package manager holds one of the locks, it says so and waits, up to
# APT_LOCK_WAIT seconds in all (apt-get itself waits only for dpkg's lock, not
# for the package lists'), then runs apt-get; when apt-get failed because a lock
# was taken in between, it waits again.
apt_get() {
  local SUDO="" holders said="" status lock pid command deadline=$((SECONDS + APT_LOCK_WAIT))
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  while :; do
    holders="$(apt_lock_holders)"
    if [ -n "$holders" ] && [ $SECONDS -lt $deadline ]; then
      if [ "$holders" != "$said" ]; then
        while read -r lock pid command; do
          echo "waiting for $command (process $pid) to let go of $lock (at most ${APT_LOCK_WAIT}s in all)..."
        done <<<"$holders"
        said="$holders"
      fi
      sleep 1
      continue
    fi
    status=0
    # Through env: sudo resets the environment, and debconf would fall back from
    # one dialog front end to the next, saying so for every package.
    if [ -n "${APT_LOG:-}" ]; then
      $SUDO env DEBIAN_FRONTEND=noninteractive apt-get \
        -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" >>"$APT_LOG" 2>&1 || status=$?
    else
      $SUDO env DEBIAN_FRONTEND=noninteractive apt-get \
        -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" || status=$?
    fi
    if [ $status -ne 0 ] && [ -n "$(apt_lock_holders)" ] && [ $SECONDS -lt $deadline ]; then
      continue
    fi
    return $status
  done
}

# Installs those of the packages that are missing, saying one line a step; what
# apt and dpkg say goes to a log, shown when they fail.
ensure_packages() {
  local missing=() log status=0
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log="$(mktemp "${TMPDIR:-/tmp}/book-viewer-apt.XXXXXX")"
  echo "Installing ${#missing[@]} packages: ${missing[*]}"
  echo "  reading the package lists..."
  APT_LOG="$log" apt_get update -q || status=$?
  if [ $status -eq 0 ]; then
    echo "  downloading and installing..."
    APT_LOG="$log" apt_get install -y -q "${missing[@]}" || status=$?
  fi
  if [ $status -ne 0 ]; then
    tail -n 20 "$log" >&2
    echo "apt-get failed (status $status); all it said is in $log" >&2
    return $status
  fi
  rm -f "$log"
  echo "  installed."
}

# Both commands configure the build alike (warnings fail it, as in CI), so that
# going from one to the other rebuilds only what changed.
build_project() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DBOOK_WERROR=ON "$@"
  cmake --build "$BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

# Qt WebEngine (Chromium) refuses to start as root with its sandbox on.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
