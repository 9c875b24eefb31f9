#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${PACKAGES[@]}"
build_project
cd "$BUILD"
ctest --output-on-failure --parallel "$(nproc)" "$@"
