# Shared by the end-to-end tests: a private X server, a private TMPDIR, and helpers
# that drive the real book-viewer the way a reader would (xdotool) and look at what
# it leaves in the temporary folder.
set -euo pipefail

BIN_DIR="$1"
BINDER="$BIN_DIR/book-binder"
VIEWER="$BIN_DIR/book-viewer"
APP_TITLE="LANTERN PAGE-Leafbinder 2.0"

WORK="$(mktemp -d)"
chmod 0755 "$WORK"
export TMPDIR="$WORK/tmp"
mkdir -p "$TMPDIR"
# A desktop session has its own runtime folder; without one Qt makes
# $TMPDIR/runtime-$USER, which is not the book's to clean.
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
VIEWER_PID=""
XVFB_PID=""
WM_PID=""

# Books are read the way a reader reads them: as an ordinary user, with the browser
# engine's sandbox on. Run as root, the tests start the viewer as "nobody" (setpriv
# execs in place, so $VIEWER_PID is the viewer's own pid); the test itself stays root
# to look at and plant files.
if [ "$(id -u)" -eq 0 ]; then
  READER_UID="$(id -u nobody)"
  READER_GID="$(id -g nobody)"
  export HOME="$WORK/home"
  mkdir -p "$HOME"
  chown "$READER_UID:$READER_GID" "$TMPDIR" "$XDG_RUNTIME_DIR" "$HOME"
else
  READER_UID="$(id -u)"
  READER_GID="$(id -g)"
fi
unset QTWEBENGINE_DISABLE_SANDBOX
PRIVATE_TMP="$TMPDIR/book-viewer-$READER_UID"

# The command prefix that runs a program as the reader; empty when the tests are
# not root. It execs in place, so a program started with it in the background has
# its own pid in $!.
READER_PREFIX=()
if [ "$(id -u)" -eq 0 ]; then
  READER_PREFIX=(setpriv --reuid="$READER_UID" --regid="$READER_GID" --clear-groups --inh-caps=-all --)
fi

# as_reader CMD...: runs CMD as the reader.
as_reader() {
  "${READER_PREFIX[@]}" "$@"
}
# No desktop here: keep the browser engine off the GPU and quiet.
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

fail() { echo "FAIL: $*" >&2; exit 1; }

cleanup() {
  if [ -n "$VIEWER_PID" ] && kill -0 "$VIEWER_PID" 2>/dev/null; then
    kill -KILL "$VIEWER_PID" 2>/dev/null || true
  fi
  if [ -n "$WM_PID" ]; then
    kill "$WM_PID" 2>/dev/null || true
    wait "$WM_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_x [resets]: a private X server. It stays as it is when its last client
# leaves, unless asked to reset then, as a server without a window manager that
# was not started with -noreset (xvfb-run's) does.
start_x() {
  local displayfile="$WORK/display" keep=(-noreset)
  [ "${1:-}" = resets ] && keep=()
  : > "$displayfile"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp "${keep[@]}" 3>"$displayfile" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  [ -s "$displayfile" ] || fail "Xvfb did not start"
  export DISPLAY=":$(tr -d '\n' < "$displayfile")"
}

# start_book FILE: runs the program as the reader in the background, output to
# $WORK/viewer.log. A program outside $WORK (the build's own viewer) is copied in
# first, since the reader may not be able to enter the build tree.
start_book() {
  local prog="$1"
  case "$prog" in
    "$WORK"/*) ;;
    *) cp "$prog" "$WORK/$(basename "$prog")"; prog="$WORK/$(basename "$prog")" ;;
  esac
  chmod a+rx "$prog"
  "${READER_PREFIX[@]}" "$prog" >"$WORK/viewer.log" 2>&1 &
  VIEWER_PID=$!
}

# The visible top-level windows of the viewer process.
viewer_windows() {
  xdotool search --onlyvisible --pid "$VIEWER_PID" 2>/dev/null || true
}

# wait_for_window NAME [SECONDS]: prints the id of the viewer's visible window
# whose caption is exactly NAME.
wait_for_window() {
  local name="$1" limit="${2:-60}" w
  local deadline=$((SECONDS + limit))
  while [ $SECONDS -lt $deadline ]; do
    if w=$(viewer_window_named "$name"); then
      # The caption it was found by, for focus below (this runs in a subshell).
      printf '%s' "$name" > "$WORK/caption.$w"
      echo "$w"
      return 0
    fi
    kill -0 "$VIEWER_PID" 2>/dev/null || { cat "$WORK/viewer.log" >&2; fail "viewer ended while waiting for \"$name\""; }
    sleep 0.2
  done
  echo "captions seen:" >&2
  for w in $(viewer_windows); do xdotool getwindowname "$w" >&2 || true; done
  cat "$WORK/viewer.log" >&2
  fail "no window captioned \"$name\" within ${limit}s"
}

# viewer_window_named NAME: prints the id of the viewer's visible window captioned
# exactly NAME, if there is one.
viewer_window_named() {
  local w
  for w in $(viewer_windows); do
    if [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ]; then
      echo "$w"
      return 0
    fi
  done
  return 1
}

# has_caption NAME SECONDS: whether a viewer window shows exactly NAME within SECONDS.
has_caption() {
  local name="$1" deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    viewer_window_named "$name" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# click_until WINDOW NAME: clicks the page until the caption becomes NAME. The
# start-up loads the start page a second time shortly after the first; a click
# that lands before that reload is undone by it, and the reader clicks again.
click_until() {
  local attempt
  for attempt in 1 2 3 4 5 6; do
    click_middle "$1"
    has_caption "$2" 10 && return 0
  done
  fail "clicking never brought the caption \"$2\""
}

# wait_for_exit [SECONDS]: the viewer process ends; its exit status in EXIT_STATUS.
wait_for_exit() {
  local limit="${1:-30}"
  local deadline=$((SECONDS + limit))
  while kill -0 "$VIEWER_PID" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "viewer still running after ${limit}s"
    sleep 0.2
  done
  set +e
  wait "$VIEWER_PID"
  EXIT_STATUS=$?
  set -e
  VIEWER_PID=""
}

# focus WINDOW: gives it the keyboard focus and waits until it has it. Qt remakes a
# shown main window's native window when the page view first joins it (a start that
# loads no page before the window is up): a window gone that way is followed to its
# successor, the viewer's window of the same caption.
focus() {
  local window="$1" deadline=$((SECONDS + 10)) name next
  name="$(xdotool getwindowname "$window" 2>/dev/null || cat "$WORK/caption.$window" 2>/dev/null || true)"
  xdotool windowfocus "$window" 2>/dev/null || true
  until [ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ]; do
    [ $SECONDS -lt $deadline ] || fail "window $window did not take the focus"
    sleep 0.05
    if [ -n "$name" ] && ! xdotool getwindowname "$window" >/dev/null 2>&1 \
      && next=$(viewer_window_named "$name"); then
      window="$next"
    fi
    xdotool windowfocus "$window" 2>/dev/null || true
  done
}

# The text of a message box: Ctrl+C copies it to the clipboard.
message_box_text() {
  local text="" deadline=$((SECONDS + 10))
  focus "$1"
  xdotool key ctrl+c
  until [ -n "$text" ] || [ $SECONDS -ge $deadline ]; do
    sleep 0.05
    text=$(xclip -o -selection clipboard 2>/dev/null || true)
  done
  echo "$text"
}

# dismiss_message_box CAPTION TEXT: waits for the message box captioned CAPTION,
# checks that it says TEXT and closes it with Return.
dismiss_message_box() {
  local box text
  box=$(wait_for_window "$1")
  text=$(message_box_text "$box")
  # Not echo | grep -q: echo writes a line at a time, grep -q may end at the
  # matching line before the last one is written, and pipefail counts the
  # echo's broken pipe as a failure.
  grep -qF "$2" <<<"$text" || fail "message box \"$1\" said: $text"
  focus "$box"
  xdotool key Return
}

# Nothing of a book is left in the temporary folder (the private folder itself may stay).
assert_temp_clean() {
  local left
  left="$(find "$TMPDIR" -mindepth 1 ! -path "$PRIVATE_TMP" 2>/dev/null || true)"
  [ -z "$left" ] || fail "left behind in the temporary folder: $left"
}

# A small book whose pages are one big link each, so a click anywhere follows it.
make_click_book() {
  local src="$WORK/src"
  mkdir -p "$src/pages"
  local style='<style>a{display:block;position:fixed;top:0;left:0;right:0;bottom:0}</style>'
  printf '<html><head><title>First page</title>%s</head><body><a href="pages/second.html">on</a></body></html>' "$style" > "$src/index.html"
  printf '<html><head><title>Second page</title>%s</head><body><a href="untitled.html">on</a></body></html>' "$style" > "$src/pages/second.html"
  printf '<html><head>%s</head><body><a href="../index.html">back</a></body></html>' "$style" > "$src/pages/untitled.html"
  "$BINDER" bind "$src" index.html -o "$WORK/book" --title "Click Book" --size 640x480 --keep-size >/dev/null
}

# click_middle WINDOW: a left click in the middle of the window (inside the page).
click_middle() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove --window "$1" $((WIDTH / 2)) $((HEIGHT / 2)) click 1
}

# start_wm [NAME]: a window manager (openbox, or jwm, which honours the Motif hints
# of what a window offers) on the private X server, once it has taken over.
start_wm() {
  local wm="${1:-openbox}"
  case "$wm" in
    openbox) openbox --sm-disable >"$WORK/$wm.log" 2>&1 & ;;
    jwm) jwm >"$WORK/$wm.log" 2>&1 & ;;
    *) fail "no such window manager here: $wm" ;;
  esac
  WM_PID=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    sleep 0.1
  done
  fail "$wm did not start"
}

# The top-level windows, topmost first, as decimal ids (those xdotool prints): the
# window manager's stacking list where one runs, else the X server's own order.
stacking_top_first() {
  local id
  if [ -n "$WM_PID" ]; then
    for id in $(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/^[^#]*# //; s/,/ /g' | tr ' ' '\n' | tac); do
      printf '%d\n' "$id"
    done
  else
    for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}'); do
      printf '%d\n' "$id"
    done
  fi
}

# The first of the given windows in the stacking order (the topmost of them).
topmost_of() {
  local id w
  for id in $(stacking_top_first); do
    for w in "$@"; do
      [ "$id" = "$w" ] && { echo "$w"; return 0; }
    done
  done
}

# A stand-in for the desktop's handler of outside addresses, first on PATH: it
# notes each address it is given in $XDG_OPEN_LOG, the LD_LIBRARY_PATH it runs
# with ("(unset)" when it has none) in $XDG_OPEN_LIBRARIES, and the descriptors it
# holds open ("0 1 2") in $XDG_OPEN_FDS (perl lists them once its own look at
# /proc/self/fd is closed; the shell's descriptor on the script closes at the exec).
install_xdg_open() {
  mkdir -p "$WORK/bin"
  XDG_OPEN_LOG="$WORK/xdg-open.log"
  XDG_OPEN_LIBRARIES="$WORK/xdg-open.libraries"
  XDG_OPEN_FDS="$WORK/xdg-open.fds"
  : > "$XDG_OPEN_LOG"
  : > "$XDG_OPEN_LIBRARIES"
  : > "$XDG_OPEN_FDS"
  chmod 0666 "$XDG_OPEN_LOG" "$XDG_OPEN_LIBRARIES" "$XDG_OPEN_FDS"
  cat > "$WORK/bin/xdg-open" <<EOS
#!/bin/sh
echo "\${LD_LIBRARY_PATH-(unset)}" >> "$XDG_OPEN_LIBRARIES"
perl -e 'opendir(my \$d, "/proc/self/fd") or die; my @f = grep { /^[0-9]+\$/ } readdir(\$d); closedir(\$d);
  print join(" ", sort { \$a <=> \$b } grep { -e "/proc/self/fd/\$_" } @f), "\n"' >> "$XDG_OPEN_FDS"
echo "\$*" >> "$XDG_OPEN_LOG"
EOS
  chmod 0755 "$WORK/bin" "$WORK/bin/xdg-open"
  export PATH="$WORK/bin:$PATH"
}

# click_until_opened WINDOW URL: clicks the page until the stand-in xdg-open was
# asked for URL (a click before the start-up's second load may be undone by it).
click_until_opened() {
  local deadline=$((SECONDS + 30))
  until grep -qxF "$2" "$XDG_OPEN_LOG"; do
    [ $SECONDS -lt $deadline ] || fail "xdg-open was never asked; it saw: $(cat "$XDG_OPEN_LOG")"
    click_middle "$1"
    sleep 1
  done
}

# bind_pages TITLE [BIND OPTIONS]...: binds $WORK/src (index.html) to $WORK/book.
bind_pages() {
  local title="$1"
  shift
  "$BINDER" bind "$WORK/src" index.html -o "$WORK/book" --title "$title" --size 640x480 --keep-size "$@" >/dev/null
}

# damage_archive BOOK: flips one byte inside the archive's registry, which the
# archive's CRC covers: the viewer is to find the archive corrupted.
damage_archive() {
  local size pos byte
  size=$(stat -c %s "$1")
  pos=$((size - 40))
  byte=$(dd if="$1" bs=1 skip=$pos count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$1" bs=1 seek=$pos conv=notrunc 2>/dev/null
}

# The outer rectangle of window (client area and the frame the window manager
# reports), as "X,Y WxH".
outer_geometry() {
  local x y w h left=0 right=0 top=0 bottom=0 extents
  eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print "x=" $NF} /Absolute upper-left Y/ {print "y=" $NF}
                                    /^  Width/ {print "w=" $NF} /^  Height/ {print "h=" $NF}')"
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
  if [ -n "$extents" ]; then
    IFS=, read -r left right top bottom <<<"$extents"
  fi
  echo "$((x - left)),$((y - top)) $((w + left + right))x$((h + top + bottom))"
}
