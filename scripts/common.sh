# Shared by run.sh and test.sh: installs what is missing, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

# Debian packages the build and the tests need.
PACKAGES=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev libgtest-dev
  qt6-base-dev qt6-base-dev-tools libxcb1-dev qt6-webengine-dev qt6-webengine-dev-tools libgl-dev
  xvfb xauth xdotool xclip x11-utils openbox
  dpkg-dev bash-completion man-db desktop-file-utils
  libzstd-dev debootstrap
)

ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
}

build_project() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@"
  cmake --build "$BUILD" --parallel "$(nproc)"
}

# Qt WebEngine (Chromium) refuses to start as root with its sandbox on.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
