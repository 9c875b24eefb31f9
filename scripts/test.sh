#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest;
# then the same once more for a Release build of everything but the viewer.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${PACKAGES[@]}"
# The build folder is the builder's alone, as in a clone in a 0700 home folder:
# run as root, a test that starts a program of the build as another user without
# first copying it where that user can reach it fails here as it would there
# (exit 127, "Permission denied"), not only on a newcomer's machine.
mkdir -p "$BUILD"
chmod 0700 "$BUILD"
build_project
cd "$BUILD"
ctest --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@"

# Once more as a Release build (-O3), where the optimiser may lay out the book
# locator and its neighbours otherwise: everything but the Qt viewer, whose
# runtime and viewer from the build above stand beside it for the portable book.
# GCC 12 warns falsely (-Wrestrict inside std::string) at -O3, so warnings stay
# warnings here; the build above holds the code to them.
RELEASE="$BUILD/release"
cmake -S "$ROOT" -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOOK_BUILD_VIEWER=OFF -DBOOK_WERROR=OFF
cmake --build "$RELEASE" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
for f in book-runtime.pack book-viewer; do
  if [ -e "$BUILD/bin/$f" ]; then cp "$BUILD/bin/$f" "$RELEASE/bin/$f"; fi
done
cd "$RELEASE"
ctest --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@"
