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
  # A virtual display has no GPU for the browser engine to use.
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$BOOK"
fi
exec "$BOOK"
