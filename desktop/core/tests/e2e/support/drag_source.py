#!/usr/bin/env python3
# A small window titled "vesk-e2e-drag-source" whose button drags the URIs
# given as files, the way a file manager does. A test drives the pointer
# with xdotool from the button onto a window. What the drag goes through is
# printed, one line each, for the test to wait on: "begun", then
# "accepted" or "refused" each time the window under the pointer changes
# its answer (a drop counts only while it accepts), then "ended" or
# "failed".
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


def say(line):
    print(line, flush=True)


def on_begin(_widget, context):
    say("begun")
    context.connect("action-changed", lambda _context, action: say("accepted" if action else "refused"))


button.connect("drag-begin", on_begin)
button.connect("drag-end", lambda *_: say("ended"))
button.connect("drag-failed", lambda _w, _c, result: say(f"failed {result.value_nick}") or False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
