#!/usr/bin/env bash
# Installs what is missing, builds, binds the sample book and opens it. With no
# display (a login over SSH, a container), the book is opened on a virtual one,
# a picture of its first page is written, and the book is closed again.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
build_project
BOOK="$BUILD/sample-book"
TITLE="The Lantern Sample Book"
"$BUILD/bin/book-binder" bind "$ROOT/examples/sample-book" index.html -o "$BOOK" \
  --title "$TITLE" --keep-size --size 900x640
"$BUILD/bin/book-binder" info "$BOOK"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  PICTURE="$BUILD/sample-book.png"
  echo "No display: opening the book on a virtual one (xvfb-run) for a picture of its first page."
  xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$ROOT/scripts/first_page.sh" "$BOOK" "$TITLE - Welcome" "$PICTURE"
  echo "The first page: $PICTURE (start $BOOK on a display to read the book)"
  exit 0
fi
exec "$BOOK"
