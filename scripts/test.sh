#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${PACKAGES[@]}"
# Warnings fail the build here, as they do in CI.
build_project -DBOOK_WERROR=ON
cd "$BUILD"
ctest --output-on-failure --parallel "$(nproc)" "$@"
