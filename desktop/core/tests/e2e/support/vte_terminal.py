#!/usr/bin/env python3
# A VTE terminal, the widget the desktop's VTE terminals are built on: a
# window with one Vte.Terminal running the program given, as "xterm -e"
# would, with the window class of GNOME's terminal so that it is told apart
# as a terminal. VTE itself answers Shift+Insert by pasting the PRIMARY
# selection. The program finds the window's X id in WINDOWID, as under
# xterm; the window closes when the program ends.
#
# Usage: vte_terminal.py PROGRAM [ARG...]
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import GLib  # noqa: E402

# The window class of GNOME's terminal comes from the program name, which
# GTK reads when it starts.
GLib.set_prgname("gnome-terminal")
from gi.repository import GdkX11, Gtk, Vte  # noqa: E402,F401  (GdkX11 gives get_xid)

command = sys.argv[1:]


def on_mapped(widget, _event):
    terminal.grab_focus()
    xid = widget.get_window().get_xid()
    env = [f"{k}={v}" for k, v in os.environ.items() if k != "WINDOWID"] + [f"WINDOWID={xid}"]
    terminal.spawn_async(Vte.PtyFlags.DEFAULT, None, command, env,
                         GLib.SpawnFlags.DEFAULT, None, None, -1, None, None)
    return False


window = Gtk.Window(title="vesk vte terminal")
window.set_default_size(480, 240)
terminal = Vte.Terminal()
window.add(terminal)
window.connect("map-event", on_mapped)
window.connect("destroy", Gtk.main_quit)
terminal.connect("child-exited", lambda *_: Gtk.main_quit())
window.show_all()
Gtk.main()
