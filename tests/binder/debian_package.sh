#!/usr/bin/env bash
# The Debian package CPack makes: its control fields (dependencies from
# dpkg-shlibdeps), its files, and that apt would install it here.
#   debian_package.sh BUILD_DIR
set -euo pipefail
BUILD="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
deb="$(ls "$WORK"/*.deb)"
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "cpack made: $deb"

fields="$(dpkg-deb -I "$deb")"
grep -q "^ Package: book-viewer$" <<<"$fields" || fail "package name: $fields"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libc6 libstdc++6 zlib1g libqt6core6 libqt6widgets6 libqt6webenginewidgets6 libqt6webenginecore6-bin; do
  tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$needed" || fail "Depends lacks $needed: $depends"
done

files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/book-binder ./usr/lib/book-viewer/book-viewer ./usr/share/man/man1/book-binder.1.gz \
            ./usr/share/man/man1/book-viewer.1.gz ./usr/share/bash-completion/completions/book-binder \
            ./usr/share/doc/book-viewer/examples/sample-book/index.html; do
  grep -qxF "$path" <<<"$files" || fail "the package lacks $path"
done
dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/book-binder" && $1 != "-rwxr-xr-x" {exit 1}' || fail "book-binder is not 0755"

# apt resolves the package's dependencies on this system (a simulation: nothing
# is installed).
if command -v apt-get >/dev/null; then
  apt-get install -s "$deb" >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get install -s refused the package"; }
  grep -qE "^Inst book-viewer " "$WORK/apt.log" || { cat "$WORK/apt.log"; fail "apt would not install book-viewer"; }
fi
echo "PASS: Debian package $(basename "$deb")"
