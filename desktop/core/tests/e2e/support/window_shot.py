#!/usr/bin/env python3
# Takes what an X window shows on screen as a PNG file and prints the mean
# colour of an area of it as "R G B" (0 to 255 each), so a test can tell a
# painted background from another. Without an area, the whole window's mean
# is printed. Exits 1 when the window cannot be read.
#
#   window_shot.py XID OUT.png [X Y WIDTH HEIGHT]
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402


def mean_colour(pixbuf, x, y, width, height):
    channels = pixbuf.get_n_channels()
    stride = pixbuf.get_rowstride()
    pixels = pixbuf.get_pixels()
    sums = [0, 0, 0]
    for row in range(y, y + height):
        base = row * stride
        for column in range(x, x + width):
            at = base + column * channels
            for c in range(3):
                sums[c] += pixels[at + c]
    count = max(1, width * height)
    return [round(s / count) for s in sums]


def main():
    if len(sys.argv) not in (3, 7):
        print("usage: window_shot.py XID OUT.png [X Y WIDTH HEIGHT]", file=sys.stderr)
        return 2
    Gdk.init([])
    display = Gdk.Display.get_default()
    if display is None:
        print("no display", file=sys.stderr)
        return 1
    window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.argv[1], 0))
    if window is None:
        print(f"no window {sys.argv[1]}", file=sys.stderr)
        return 1
    width, height = window.get_width(), window.get_height()
    pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
    if pixbuf is None:
        print(f"window {sys.argv[1]} could not be read", file=sys.stderr)
        return 1
    pixbuf.savev(sys.argv[2], "png", [], [])
    x, y, w, h = (int(v) for v in sys.argv[3:7]) if len(sys.argv) == 7 else (0, 0, width, height)
    x, y = max(0, min(x, width - 1)), max(0, min(y, height - 1))
    w, h = max(1, min(w, width - x)), max(1, min(h, height - y))
    print(*mean_colour(pixbuf, x, y, w, h))
    return 0


if __name__ == "__main__":
    sys.exit(main())
