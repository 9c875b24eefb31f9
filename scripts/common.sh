# Shared by run.sh and test.sh: installs what is missing, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

# Debian packages the build and the tests need.
PACKAGES=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev libgtest-dev
  qt6-base-dev qt6-base-dev-tools libxcb1-dev qt6-webengine-dev qt6-webengine-dev-tools libgl-dev
  xvfb xauth xdotool xclip x11-utils x11-apps openbox jwm
  dpkg-dev bash-completion man-db desktop-file-utils lintian
  libzstd-dev debootstrap patchelf strace
)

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
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) \
      "$@" || status=$?
    if [ $status -ne 0 ] && [ -n "$(apt_lock_holders)" ] && [ $SECONDS -lt $deadline ]; then
      continue
    fi
    return $status
  done
}

ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq "${missing[@]}"
}

build_project() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@"
  cmake --build "$BUILD" --parallel "$(nproc)"
}

# Qt WebEngine (Chromium) refuses to start as root with its sandbox on.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
