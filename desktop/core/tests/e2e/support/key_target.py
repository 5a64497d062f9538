#!/usr/bin/env python3
# A window that stands in for the user's focused program: it appends every
# key press and release it receives to a log file, one line each
# ("press p", "release Shift_L"), after a first line "ready <X window id>"
# once it is on screen.
#
# Usage: key_target.py LOG_FILE
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402,F401  (GdkX11 gives get_xid)

log = open(sys.argv[1], "a", buffering=1)


def on_key(_widget, event, kind):
    log.write(f"{kind} {Gdk.keyval_name(event.keyval)}\n")
    return True


def on_mapped(widget, _event):
    log.write(f"ready {widget.get_window().get_xid()}\n")
    return False


window = Gtk.Window(title="vesk key target")
window.set_default_size(320, 200)
window.connect("key-press-event", on_key, "press")
window.connect("key-release-event", on_key, "release")
window.connect("map-event", on_mapped)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
