#!/usr/bin/env python3
"""Draw the viewer's button glyphs and program icon and write them as Windows DIBs.

The pictures are plain geometry (polygons, rings, thick lines) rasterised at pixel
centres, so running the script again gives the same bytes. Only the standard library
is used, so the resources can be rebuilt on any machine with Python 3.

    python3 tools/make_glyphs.py [OUTPUT_DIR]     (default: ui/resources)
"""

import math
import os
import struct
import sys

# The classic 16-colour palette. The order matters only in that the 4-bit files
# index into it; the loader works on the colours themselves.
PALETTE = [
    (0, 0, 0),        # 0 black
    (128, 0, 0),      # 1 maroon
    (0, 128, 0),      # 2 green
    (128, 128, 0),    # 3 olive: the glyphs' transparent colour
    (0, 0, 128),      # 4 navy
    (128, 0, 128),    # 5 purple
    (0, 128, 128),    # 6 teal
    (192, 192, 192),  # 7 silver
    (128, 128, 128),  # 8 grey
    (255, 0, 0),      # 9 red
    (0, 255, 0),      # 10 lime
    (255, 255, 0),    # 11 yellow
    (0, 0, 255),      # 12 blue
    (255, 0, 255),    # 13 fuchsia
    (0, 255, 255),    # 14 aqua
    (255, 255, 255),  # 15 white
]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER, GREY, RED, LIME, YELLOW, BLUE, \
    FUCHSIA, AQUA, WHITE = range(16)


# ---------------------------------------------------------------- geometry

def inside_polygon(x, y, poly):
    """Even-odd test of the point (x, y) against a closed polygon."""
    hit = False
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        if (y1 > y) != (y2 > y):
            cross = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
            if x < cross:
                hit = not hit
    return hit


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def mask_of(width, height, test):
    """Pixels whose centre satisfies test(x, y); rows top-down."""
    return [[test(x + 0.5, y + 0.5) for x in range(width)] for y in range(height)]


def edge_of(mask):
    """Pixels of the mask that touch a pixel outside it (4-neighbourhood)."""
    h, w = len(mask), len(mask[0])

    def on(x, y):
        return 0 <= x < w and 0 <= y < h and mask[y][x]

    return [[mask[y][x] and not (on(x - 1, y) and on(x + 1, y) and on(x, y - 1) and on(x, y + 1))
             for x in range(w)] for y in range(h)]


def outlined(mask, fill, outline, background):
    """A picture of the mask: its edge in the outline colour, the rest filled."""
    edge = edge_of(mask)
    return [[(outline if edge[y][x] else fill) if mask[y][x] else background
             for x in range(len(mask[0]))] for y in range(len(mask))]


def disabled_look(mask, background):
    """The greyed look of a glyph: only its outline, in grey, with a white shadow
    one pixel down and right where the shadow falls outside the outline."""
    edge = edge_of(mask)
    h, w = len(mask), len(mask[0])
    pic = [[background] * w for _ in range(h)]
    for y in range(h):
        for x in range(w):
            if edge[y][x] and x + 1 < w and y + 1 < h:
                pic[y + 1][x + 1] = WHITE
    for y in range(h):
        for x in range(w):
            if edge[y][x]:
                pic[y][x] = GREY
    # The bottom-left pixel names the transparent colour, so it must stay background.
    pic[h - 1][0] = background
    return pic


def side_by_side(left, right):
    return [l + r for l, r in zip(left, right)]


# ---------------------------------------------------------------- the pictures

def arrow_mask(pointing_left):
    # A 16 x 16 arrow: a head of 7 pixels, a shaft 4 pixels thick.
    head = [(1, 8), (8, 1), (8, 15)]
    shaft = [(8, 5.5), (15, 5.5), (15, 10.5), (8, 10.5)]

    def test(x, y):
        if not pointing_left:
            x = 16 - x
        return inside_polygon(x, y, head) or inside_polygon(x, y, shaft)

    return mask_of(16, 16, test)


def reload_mask():
    # Two arcs of one ring, each ending in an arrow head that points clockwise at
    # the start of the other arc: two arrows chasing each other round.
    cx = cy = 9.0
    inner, outer = 4.0, 7.0

    def angle_of(x, y):
        return math.degrees(math.atan2(y - cy, x - cx)) % 360.0

    def head(end_deg):
        a = math.radians(end_deg)
        ux, uy = math.cos(a), math.sin(a)        # outward
        tx, ty = -math.sin(a), math.cos(a)       # clockwise on the screen (y down)
        base_in = (cx + ux * 2.0, cy + uy * 2.0)
        base_out = (cx + ux * 9.0, cy + uy * 9.0)
        mid = 5.5
        apex = (cx + ux * mid + tx * 4.0, cy + uy * mid + ty * 4.0)
        return [base_in, base_out, apex]

    arcs = [(200.0, 320.0), (20.0, 140.0)]
    heads = [head(end) for _, end in arcs]

    def test(x, y):
        r = math.hypot(x - cx, y - cy)
        if inner <= r <= outer:
            a = angle_of(x, y)
            if any(start <= a <= end for start, end in arcs):
                return True
        return any(inside_polygon(x, y, h) for h in heads)

    return mask_of(18, 18, test)


def cross_mask():
    def test(x, y):
        return (segment_distance(x, y, (3.5, 3.5), (14.5, 14.5)) <= 2.2 or
                segment_distance(x, y, (14.5, 3.5), (3.5, 14.5)) <= 2.2)

    return mask_of(18, 18, test)


def check_mask():
    def test(x, y):
        return (segment_distance(x, y, (3.5, 9.5), (7.5, 13.5)) <= 1.8 or
                segment_distance(x, y, (7.5, 13.5), (15.0, 4.0)) <= 1.8)

    return mask_of(18, 18, test)


def strip(mask, fill, outline):
    return side_by_side(outlined(mask, fill, outline, OLIVE), disabled_look(mask, OLIVE))


def home_picture():
    """16 x 16 in true colour: yellow walls, a blue roof, a door, on white."""
    white, yellow, blue, dark = (255, 255, 255), (255, 255, 0), (0, 0, 255), (0, 0, 0)
    door, navy = (128, 64, 0), (0, 0, 128)
    roof = [(0.5, 8.0), (8.0, 1.0), (15.5, 8.0)]
    pic = [[white] * 16 for _ in range(16)]
    walls = mask_of(16, 16, lambda x, y: 3.0 <= x <= 13.0 and 7.5 <= y <= 15.0)
    wall_edge = edge_of(walls)
    roofm = mask_of(16, 16, lambda x, y: inside_polygon(x, y, roof))
    roof_edge = edge_of(roofm)
    for y in range(16):
        for x in range(16):
            if walls[y][x]:
                pic[y][x] = dark if wall_edge[y][x] else yellow
            if roofm[y][x]:
                pic[y][x] = navy if roof_edge[y][x] else blue
    for y in range(10, 15):
        for x in range(7, 9):
            pic[y][x] = door
    # Leave the bottom row white: its left pixel names the transparent colour.
    pic[15] = [white] * 16
    return pic


def icon_picture():
    """32 x 32, 16 colours: an open book under a hanging lantern, on teal."""
    pic = [[TEAL] * 32 for _ in range(32)]

    def paint(mask, colour):
        for y in range(32):
            for x in range(32):
                if mask[y][x]:
                    pic[y][x] = colour

    # The open book: two pages meeting at a spine, with a cover showing beneath.
    left_page = [(2, 20), (15.5, 22.5), (15.5, 30), (2, 27.5)]
    right_page = [(16.5, 22.5), (30, 20), (30, 27.5), (16.5, 30)]
    cover = [(1, 21), (16, 23.5), (31, 21), (31, 29), (16, 31.5), (1, 29)]
    paint(mask_of(32, 32, lambda x, y: inside_polygon(x, y, cover)), MAROON)
    for page in (left_page, right_page):
        m = mask_of(32, 32, lambda x, y, p=page: inside_polygon(x, y, p))
        paint(m, WHITE)
        edge = edge_of(m)
        paint(edge, SILVER)
    # Lines of text on the pages.
    for row in (24.5, 26.5):
        paint(mask_of(32, 32, lambda x, y, r=row: 4 <= x <= 13 and abs(y - (r + (x - 2) * 0.18)) < 0.5), GREY)
        paint(mask_of(32, 32, lambda x, y, r=row: 19 <= x <= 28 and abs(y - (r + (30 - x) * 0.18)) < 0.5), GREY)
    paint(mask_of(32, 32, lambda x, y: 15.5 <= x <= 16.5 and 22 <= y <= 31), BLACK)

    # The lantern: a hook, a cap, a glowing glass and a base.
    paint(mask_of(32, 32, lambda x, y: 15 <= x <= 17 and 1 <= y <= 3), BLACK)
    glow = mask_of(32, 32, lambda x, y: math.hypot(x - 16, y - 10.5) <= 7.5 and not (12 <= x <= 20 and 6 <= y <= 16))
    paint(glow, YELLOW)
    glass = mask_of(32, 32, lambda x, y: 12 <= x <= 20 and 6 <= y <= 16)
    paint(glass, YELLOW)
    cap = [(11, 6.5), (16, 2.5), (21, 6.5)]
    paint(mask_of(32, 32, lambda x, y: inside_polygon(x, y, cap)), BLACK)
    paint(edge_of(glass), BLACK)
    paint(mask_of(32, 32, lambda x, y: 14.5 <= x <= 17.5 and 8.5 <= y <= 14 and math.hypot(x - 16, y - 12) <= 2.2), RED)
    paint(mask_of(32, 32, lambda x, y: 11 <= x <= 21 and 16 <= y <= 18), BLACK)
    return pic


# ---------------------------------------------------------------- file writers

def dib_rows(pic, bits, pack_row):
    """Pixel rows bottom-up, each packed by pack_row and padded to 4 bytes."""
    stride = ((len(pic[0]) * bits + 31) // 32) * 4
    out = bytearray()
    for row in reversed(pic):
        packed = pack_row(row)
        out += packed + b"\0" * (stride - len(packed))
    return bytes(out)


def dib_rows_4bit(pic):
    """Two palette indices a byte, the left one in the high half."""
    def pack(row):
        width = len(row)
        return bytes((row[x] << 4) | (row[x + 1] if x + 1 < width else 0) for x in range(0, width, 2))
    return dib_rows(pic, 4, pack)


def dib_rows_24bit(pic):
    """Blue, green, red a pixel."""
    return dib_rows(pic, 24, lambda row: b"".join(bytes((b, g, r)) for r, g, b in row))


def info_header(width, height, bits, image_size, colours):
    # BITMAPINFOHEADER: 40 bytes, no compression, 96 dpi (3780 pixels a metre).
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, image_size,
                       3780, 3780, colours, 0)


def palette_bytes():
    return b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)


def bmp_file(pic, bits):
    width, height = len(pic[0]), len(pic)
    if bits == 4:
        pixels, pal, colours = dib_rows_4bit(pic), palette_bytes(), 16
    else:
        pixels, pal, colours = dib_rows_24bit(pic), b"", 0
    header = info_header(width, height, bits, len(pixels), colours)
    offset = 14 + len(header) + len(pal)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return file_header + header + pal + pixels


def ico_file(pic):
    """One 32 x 32 image, 4 bits a pixel; the AND mask is all zero, so no pixel
    is transparent."""
    width, height = len(pic[0]), len(pic)
    xor = dib_rows_4bit(pic)
    and_stride = ((width + 31) // 32) * 4
    and_mask = b"\0" * (and_stride * height)
    # An icon's DIB header counts the XOR and AND bitmaps together in its height.
    header = info_header(width, height * 2, 4, len(xor) + len(and_mask), 16)
    image = header + palette_bytes() + xor + and_mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width, height, 16, 0, 1, 4, len(image), 6 + 16)
    return icondir + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui", "resources")
    os.makedirs(out_dir, exist_ok=True)
    files = {
        "BackButton.bmp": bmp_file(strip(arrow_mask(True), RED, BLACK), 4),
        "FwdButton.bmp": bmp_file(strip(arrow_mask(False), RED, BLACK), 4),
        "HomeBtn.bmp": bmp_file(home_picture(), 24),
        "ReloadButton.bmp": bmp_file(strip(reload_mask(), LIME, GREEN), 4),
        "QuitBtn.bmp": bmp_file(strip(cross_mask(), RED, MAROON), 4),
        "OK.bmp": bmp_file(strip(check_mask(), LIME, GREEN), 4),
        "MAINICON.ico": ico_file(icon_picture()),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
