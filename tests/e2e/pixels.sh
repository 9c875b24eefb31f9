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
