#!/usr/bin/env bash
# Installs what is missing, builds, binds the sample book and opens it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${PACKAGES[@]}"
build_project
BOOK="$BUILD/sample-book"
"$BUILD/bin/book-binder" bind "$ROOT/examples/sample-book" index.html -o "$BOOK" \
  --title "The Lantern Sample Book" --keep-size --size 900x640
"$BUILD/bin/book-binder" info "$BOOK"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: opening the book under a virtual one (xvfb-run)."
  exec xvfb-run -a "$BOOK"
fi
exec "$BOOK"
