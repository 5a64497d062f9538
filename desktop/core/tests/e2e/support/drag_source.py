#!/usr/bin/env python3
# A small window titled "vesk-e2e-drag-source" whose button drags the URIs
# given as files, the way a file manager does. A test drives the pointer
# with xdotool from the button onto a window.
#
#   drag_source.py URI...
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uris = sys.argv[1:]
window = Gtk.Window(title="vesk-e2e-drag-source")
button = Gtk.Button(label="drag")
window.add(button)
window.set_default_size(200, 200)
window.move(40, 40)
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()
button.connect("drag-data-get", lambda w, context, data, info, time: data.set_uris(uris))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
