#!/usr/bin/env python3
# Prints, one per line, every text the accessibility tree of a running
# program shows: names of its elements and the text of its text parts,
# web pages included. Exits 1 when no program of that name is on the bus.
#
#   screen_text.py PROGRAM-NAME
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

k_max_depth = 80

# The per-interface getters are the ones this library version offers.
warnings.simplefilter("ignore", DeprecationWarning)

# Each call into the program waits this long for its answer (the library's
# own 0.8 s is too short for a busy machine, and a call that times out
# leaves out what it would have read). Milliseconds.
k_call_timeout_ms = 20000


def texts(node, depth=0):
    if node is None or depth > k_max_depth:
        return
    try:
        name = node.get_name()
        if name:
            yield name
    except GLib.Error:
        return
    try:
        text = node.get_text_iface()
        count = text.get_character_count() if text is not None else 0
        if count:
            yield text.get_text(0, count)
    except GLib.Error:
        pass
    for i in range(node.get_child_count()):
        yield from texts(node.get_child_at_index(i), depth + 1)


def main():
    if len(sys.argv) != 2:
        print("usage: screen_text.py PROGRAM-NAME", file=sys.stderr)
        return 2
    Atspi.set_timeout(k_call_timeout_ms, k_call_timeout_ms)
    desktop = Atspi.get_desktop(0)
    found = False
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != sys.argv[1]:
            continue
        found = True
        for text in texts(app):
            print(text.replace("\n", " "))
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main())
