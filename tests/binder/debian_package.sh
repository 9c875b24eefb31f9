#!/usr/bin/env bash
# The Debian packages CPack makes: book-viewer (the binder, the viewer and their
# documents; dependencies from dpkg-shlibdeps) and book-viewer-portable (the
# launcher and runtime, for the binder of the same version); their control
# fields, their files, and that apt would install them here.
#   debian_package.sh PACKAGE_DIR VERSION
set -euo pipefail
DIR="$1"
VERSION="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb="$(ls "$DIR"/book-viewer_*.deb)"
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "packages of book-viewer: $deb"
[ "$(basename "$deb")" = "book-viewer_${VERSION}_amd64.deb" ] || fail "the package is $(basename "$deb")"

fields="$(dpkg-deb -I "$deb")"
grep -q "^ Package: book-viewer$" <<<"$fields" || fail "package name: $fields"
depends="$(dpkg-deb -f "$deb" Depends)"
for needed in libc6 libstdc++6 zlib1g libqt6core6 libqt6widgets6 libqt6webenginewidgets6 libqt6webenginecore6-bin; do
  tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$needed" || fail "Depends lacks $needed: $depends"
done

files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/book-binder ./usr/lib/book-viewer/book-viewer ./usr/share/man/man1/book-binder.1.gz \
            ./usr/share/man/man1/book-viewer.1.gz ./usr/share/bash-completion/completions/book-binder \
            ./usr/share/doc/book-viewer/examples/sample-book/index.html \
            ./usr/share/doc/book-viewer/copyright ./usr/share/doc/book-viewer/changelog.Debian.gz; do
  grep -qxF "$path" <<<"$files" || fail "the package lacks $path"
done
dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/book-binder" && $1 != "-rwxr-xr-x" {exit 1}' || fail "book-binder is not 0755"

# Each package: an address that mail can reach the maintainer at, a synopsis and
# an extended description made of text lines, a changelog of this version.
for package in "$deb" "$DIR"/book-viewer-portable_*.deb; do
  [ -f "$package" ] || continue
  name="$(dpkg-deb -f "$package" Package)"
  maintainer="$(dpkg-deb -f "$package" Maintainer)"
  [[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\.[^@\>]+\>$ ]] || fail "$name: Maintainer: $maintainer"
  [[ "$maintainer" != *@localhost* ]] || fail "$name: Maintainer: $maintainer"
  description="$(dpkg-deb -f "$package" Description)"
  synopsis="$(head -1 <<<"$description")"
  body="$(tail -n +2 <<<"$description")"
  [ -n "$synopsis" ] && [ -n "$body" ] || fail "$name: Description: $description"
  ! grep -qvE '^ [^ ;]' <<<"$body" || fail "$name: extended description lines: $body"
  ! grep -qxF " $synopsis" <<<"$body" || fail "$name: the synopsis is repeated: $description"
  dpkg-deb -x "$package" "$WORK/$name"
  changelog="$(zcat "$WORK/$name/usr/share/doc/$name/changelog.Debian.gz")"
  [[ "$(head -1 <<<"$changelog")" == "book-viewer ($VERSION) "* ]] || fail "$name: changelog: $changelog"
  grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$WORK/$name/usr/share/doc/$name/copyright" || fail "$name: copyright is not machine-readable"
done

portable="$(ls "$DIR"/book-viewer-portable_*.deb 2>/dev/null || true)"
if [ -n "$portable" ]; then
  [ "$(dpkg-deb -f "$portable" Depends)" = "book-viewer (= $VERSION)" ] \
    || fail "book-viewer-portable depends on: $(dpkg-deb -f "$portable" Depends)"
  pfiles="$(dpkg-deb -c "$portable" | awk '{print $6}')"
  for path in ./usr/lib/book-viewer/book-launcher ./usr/lib/book-viewer/book-runtime.pack \
              ./usr/lib/book-viewer/book-runtime-host-libraries.txt; do
    grep -qxF "$path" <<<"$pfiles" || fail "book-viewer-portable lacks $path"
  done
  ! grep -qxF ./usr/bin/book-binder <<<"$pfiles" || fail "book-viewer-portable holds book-binder"
else
  echo "no book-viewer-portable package (a build without the viewer)"
fi

# apt resolves the packages' dependencies on this system (a simulation: nothing
# is installed).
if command -v apt-get >/dev/null; then
  apt-get install -s "$deb" $portable >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get install -s refused the packages"; }
  grep -qE "^Inst book-viewer " "$WORK/apt.log" || { cat "$WORK/apt.log"; fail "apt would not install book-viewer"; }
  [ -z "$portable" ] || grep -qE "^Inst book-viewer-portable " "$WORK/apt.log" \
    || { cat "$WORK/apt.log"; fail "apt would not install book-viewer-portable"; }
fi
echo "PASS: Debian packages $(cd "$DIR" && ls *.deb | tr '\n' ' ')"
