#!/usr/bin/env python3
# A window that stands in for the user's editor: a text area that takes the
# keyboard focus, pastes from the clipboard on Ctrl+V as GTK does, and
# writes its whole content to a file on every change (written whole and
# renamed into place, so a reader never sees half a write). Once the window
# is on screen it writes its X window id to "<file>.ready". While a file
# "<file>.copy-after-paste" exists, the next change of the text (a paste)
# copies that file's text to the clipboard at once, as a user who copies
# something right after the paste, and removes the file.
#
# Usage: text_target.py CONTENT_FILE
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402,F401  (GdkX11 gives get_xid)

content_path = sys.argv[1]


def write_whole(path, text):
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(partial, path)


def on_changed(buffer):
    start, end = buffer.get_bounds()
    write_whole(content_path, buffer.get_text(start, end, True))
    armed = content_path + ".copy-after-paste"
    if os.path.exists(armed):
        with open(armed, encoding="utf-8") as copy:
            text = copy.read()
        os.remove(armed)
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
        print(f"copied {text!r} after the paste", flush=True)


def on_mapped(widget, _event):
    view.grab_focus()
    widget.present()
    write_whole(content_path + ".ready", str(widget.get_window().get_xid()))
    return False


window = Gtk.Window(title="vesk text target")
window.set_default_size(480, 240)
view = Gtk.TextView()
view.get_buffer().connect("changed", on_changed)
window.add(view)
window.connect("map-event", on_mapped)
window.connect("destroy", Gtk.main_quit)
write_whole(content_path, "")
window.show_all()
Gtk.main()
