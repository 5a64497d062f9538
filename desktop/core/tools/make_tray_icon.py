#!/usr/bin/env python3
"""Writes the tray icon: a 32 x 32 RGBA PNG, 8 bits per channel.

The artwork is the application's mark: a terracotta disc with three light
bars of a sound wave, its edge anti-aliased by the pixel's distance from the
circle. The PNG is written by hand (zlib and CRC from the standard library),
so the script needs nothing beyond Python 3, and the output is deterministic:
the committed file is this script's output.

Run from anywhere:  python3 desktop/core/tools/make_tray_icon.py [out_file]
"""

import math
import os
import struct
import sys
import zlib

SIZE = 32
DISC = (0xB7, 0x52, 0x2F)
BARS = (0xF4, 0xEF, 0xE7)
# (horizontal offset from the centre in pixels, half height as a fraction of the size)
BAR_SHAPES = ((-SIZE / 4.0, 0.22), (0.0, 0.36), (SIZE / 4.0, 0.22))
BAR_WIDTH = SIZE / 8.0


def pixels():
    """The image as rows of RGBA bytes, top row first."""
    centre = (SIZE - 1) / 2.0
    radius = SIZE / 2.0 - 0.5
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            dx, dy = x - centre, y - centre
            alpha = min(max(radius - math.hypot(dx, dy) + 0.5, 0.0), 1.0)
            if alpha <= 0:
                row += bytes(4)
                continue
            on_bar = any(abs(dx - off) <= BAR_WIDTH / 2 and abs(dy) <= SIZE * half for off, half in BAR_SHAPES)
            row += bytes(BARS if on_bar else DISC) + bytes([int(alpha * 255)])
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    # Colour type 6 (RGBA), bit depth 8, no interlace.
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    # Filter type 0 on every row keeps the encoder trivial; zlib does the rest.
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets", "icons", "tray.png")
    with open(out, "wb") as f:
        f.write(png(pixels()))


if __name__ == "__main__":
    main()
