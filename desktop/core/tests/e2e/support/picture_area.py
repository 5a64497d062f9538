#!/usr/bin/env python3
# Prints the mean colour of an area of a PNG picture as "R G B" (0 to 255
# each), so a test can tell what a picture of the screen shows at a place.
# The area is clipped to the picture. Exits 1 when the file is no picture.
#
#   picture_area.py PICTURE.png X Y WIDTH HEIGHT
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402


def main():
    if len(sys.argv) != 6:
        print("usage: picture_area.py PICTURE.png X Y WIDTH HEIGHT", file=sys.stderr)
        return 2
    try:
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
    except GLib.Error as error:
        print(f"{sys.argv[1]}: {error.message}", file=sys.stderr)
        return 1
    width, height = pixbuf.get_width(), pixbuf.get_height()
    x, y, w, h = (int(v) for v in sys.argv[2:6])
    x, y = max(0, min(x, width - 1)), max(0, min(y, height - 1))
    w, h = max(1, min(w, width - x)), max(1, min(h, height - y))
    channels, stride, pixels = pixbuf.get_n_channels(), pixbuf.get_rowstride(), pixbuf.get_pixels()
    sums = [0, 0, 0]
    for row in range(y, y + h):
        for column in range(x, x + w):
            at = row * stride + column * channels
            for c in range(3):
                sums[c] += pixels[at + c]
    print(*(round(s / (w * h)) for s in sums))
    return 0


if __name__ == "__main__":
    sys.exit(main())
