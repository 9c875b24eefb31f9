# Sourced by the tests that look at what a window shows: its pixels, read from the
# X server with xwd, counted by colour; and a screenshot of it to keep.

# pixels_of WINDOW RRGGBB...: for each colour, how many of the window's pixels have
# exactly it, one count a line. The server's own image of the window (ZPixmap,
# 24 or 32 bits a pixel), so what is counted is what the reader sees.
pixels_of() {
  local window="$1"
  shift
  xwd -silent -id "$window" 2>/dev/null | perl -e '
    binmode STDIN; local $/; my $d = <STDIN>;
    length($d) >= 100 or do { print "0\n" for @ARGV; exit };
    my ($hsize, $ver, $format, $depth, $w, $h, $xoff, $order, $unit, $bitorder, $pad, $bpp, $bpl,
        $class, $rmask, $gmask, $bmask, $bits, $entries, $ncolors) = unpack("N20", $d);
    my $at = $hsize + 12 * $ncolors;
    my %want = map { (lc($_) => 0) } @ARGV;
    if ($format == 2 && ($bpp == 32 || $bpp == 24)) {
      my $step = $bpp / 8;
      for my $y (0 .. $h - 1) {
        my $row = substr($d, $at + $y * $bpl, $w * $step);
        for (my $x = 0; $x < length($row); $x += $step) {
          my @b = unpack("C3", substr($row, $x, 3));
          my $rgb = $order == 0 ? sprintf("%02x%02x%02x", $b[2], $b[1], $b[0])
                                : sprintf("%02x%02x%02x", @b[($step == 4 ? 1 : 0) .. ($step == 4 ? 3 : 2)]);
          $want{$rgb}++ if exists $want{$rgb};
        }
      }
    }
    print $want{lc $_}, "\n" for @ARGV;' "$@"
}

# keep_screenshot WINDOW NAME: the window (the whole screen under a window
# manager, frame and all) as $SCREENSHOT_DIR/NAME.png, when SCREENSHOT_DIR is set
# and scrot is there (for a person to look at; no test reads it).
keep_screenshot() {
  [ -n "${SCREENSHOT_DIR:-}" ] && command -v scrot >/dev/null || return 0
  local X Y WIDTH HEIGHT SCREEN WINDOW area=()
  eval "$(xdotool getwindowgeometry --shell "$1")"
  [ -n "${WM_PID:-}" ] || area=(-a "$X,$Y,$WIDTH,$HEIGHT")
  mkdir -p "$SCREENSHOT_DIR"
  scrot -o "${area[@]}" "$SCREENSHOT_DIR/$2.png" 2>/dev/null || true
}

# wait_for_sample_page WINDOW: waits (up to a minute) until the sample book's start
# page is drawn in WINDOW: its background (#fdf8ee) fills much of the view and its
# headings (#7a3e10) are there; a view the engine never drew into is one flat
# colour. Fails when the page does not come or the program ends meanwhile.
wait_for_sample_page() {
  local counts background heading deadline=$((SECONDS + 60))
  while :; do
    counts="$(pixels_of "$1" fdf8ee 7a3e10 | tr '\n' ' ')"
    background="${counts%% *}" heading="$(echo $counts | cut -d' ' -f2)"
    [ "${background:-0}" -gt 100000 ] && [ "${heading:-0}" -gt 200 ] && break
    [ $SECONDS -lt $deadline ] || fail "the page is not drawn ($background background, $heading heading pixels): $(cat "$WORK/viewer.log")"
    kill -0 "$VIEWER_PID" 2>/dev/null || break
    sleep 0.5
  done
  kill -0 "$VIEWER_PID" 2>/dev/null || { wait_for_exit 5; fail "the book ended ($EXIT_STATUS) with its page up: $(cat "$WORK/viewer.log")"; }
}
