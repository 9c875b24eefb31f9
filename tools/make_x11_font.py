#!/usr/bin/env python3
"""make_x11_font.py FONT.pcf.gz > launcher/X11Font.inc

Writes the launcher's built-in font (its message window draws text without the
server's fonts): one glyph a character of ISO 8859-1 from 0x20 to 0xFF, one byte a
row, the leftmost pixel in the highest bit, from a fixed-cell PCF font (the
launcher uses the public-domain misc-fixed 7x13 of xfonts-base, 7x13-ISO8859-1)."""
import gzip
import struct
import sys

data = gzip.open(sys.argv[1]).read()
assert data[:4] == b"\x01fcp"
(count,) = struct.unpack_from("<i", data, 4)
tables = {}
for k in range(count):
    kind, fmt, size, offset = struct.unpack_from("<iiii", data, 8 + 16 * k)
    tables[kind] = offset


def table(kind):
    at = tables[kind]
    (fmt,) = struct.unpack_from("<i", data, at)
    order = ">" if fmt & 4 else "<"
    return at + 4, fmt, order


at, fmt, o = table(1 << 2)  # metrics
metrics = []
if fmt & 0x100:
    (n,) = struct.unpack_from(o + "h", data, at)
    for k in range(n):
        lb, rb, w, asc, desc = (b - 0x80 for b in data[at + 2 + 5 * k: at + 7 + 5 * k])
        metrics.append((lb, rb, w, asc, desc))
else:
    (n,) = struct.unpack_from(o + "i", data, at)
    for k in range(n):
        lb, rb, w, asc, desc, _ = struct.unpack_from(o + "hhhhhH", data, at + 4 + 12 * k)
        metrics.append((lb, rb, w, asc, desc))

at, fmt, o = table(1 << 3)  # bitmaps
(n,) = struct.unpack_from(o + "i", data, at)
offsets = struct.unpack_from(o + "%di" % n, data, at + 4)
bits = at + 4 + 4 * n + 16
pad = 1 << (fmt & 3)
msb_bits = bool(fmt & 8)

at, fmt, o = table(1 << 5)  # encodings
min2, max2, min1, max1, default = struct.unpack_from(o + "hhhhh", data, at)
indices = struct.unpack_from(o + "%dH" % ((max2 - min2 + 1) * (max1 - min1 + 1)), data, at + 10)

width = max(m[2] for m in metrics)
ascent = max(m[3] for m in metrics)
descent = max(m[4] for m in metrics)
height = ascent + descent
assert width <= 8


def glyph(code):
    if not (min2 <= code <= max2) or indices[code - min2] == 0xFFFF:
        return [0] * height
    g = indices[code - min2]
    lb, rb, w, asc, desc = metrics[g]
    stride = ((rb - lb + 7) // 8 + pad - 1) // pad * pad
    rows = [0] * height
    for r in range(asc + desc):
        row = data[bits + offsets[g] + r * stride: bits + offsets[g] + (r + 1) * stride]
        for x in range(rb - lb):
            byte = row[x // 8]
            on = (byte >> (7 - x % 8)) & 1 if msb_bits else (byte >> (x % 8)) & 1
            cx = lb + x
            if on and 0 <= cx < 8:
                rows[ascent - asc + r] |= 0x80 >> cx
    return rows


print("// Made by tools/make_x11_font.py from the public-domain misc-fixed 7x13 font")
print("// (7x13-ISO8859-1): ISO 8859-1 from 0x20 to 0xFF, one byte a row, the leftmost")
print("// pixel in the highest bit.")
print("constexpr int FontWidth = %d, FontHeight = %d, FontAscent = %d;" % (width, height, ascent))
print("constexpr unsigned char FontFirst = 0x20;")
print("constexpr unsigned char FontGlyphs[][%d] = {" % height)
for code in range(0x20, 0x100):
    print("    {%s},  // 0x%02x" % (", ".join("0x%02x" % b for b in glyph(code)), code))
print("};")
