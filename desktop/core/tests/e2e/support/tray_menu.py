#!/usr/bin/env python3
# Chooses an entry of a program's tray menu the way a notification-area host
# does: the menu is read from the session bus (com.canonical.dbusmenu on the
# indicator's object) and the entry with the label gets a "clicked" event.
# The program is found by its process id among the bus's connections; a
# program that has not exported its menu yet is given time to.
# Exits 1 when the program has no such menu or no entry with that label.
#
#   tray_menu.py PID INDICATOR-PATH LABEL
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

k_menu_interface = "com.canonical.dbusmenu"
# A busy program answers late; milliseconds.
k_timeout_ms = 30000
# How long a program may take to export its menu.
k_menu_wait_seconds = 60


def bus_name_of(bus, pid):
    names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          None, GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE, k_timeout_ms, None).unpack()[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                                  GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, k_timeout_ms, None).unpack()[0]
        except GLib.Error:
            continue  # gone meanwhile
        if owner == pid:
            yield name


def entry_id(layout, label):
    item_id, properties, children = layout
    if properties.get("label") == label:
        return item_id
    for child in children:
        found = entry_id(child, label)
        if found is not None:
            return found
    return None


def main():
    if len(sys.argv) != 4:
        print("usage: tray_menu.py PID INDICATOR-PATH LABEL", file=sys.stderr)
        return 2
    pid, path, label = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    until = time.monotonic() + k_menu_wait_seconds
    while True:
        for name in bus_name_of(bus, pid):
            try:
                layout = bus.call_sync(name, path + "/Menu", k_menu_interface, "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                       k_timeout_ms, None).unpack()[1]
            except GLib.Error:
                continue  # a connection of that process without the menu
            found = entry_id(layout, label)
            if found is None:
                print(f"no entry {label!r} in the menu", file=sys.stderr)
                return 1
            bus.call_sync(name, path + "/Menu", k_menu_interface, "Event",
                          GLib.Variant("(isvu)", (found, "clicked", GLib.Variant("i", 0), 0)), None,
                          Gio.DBusCallFlags.NONE, k_timeout_ms, None)
            return 0
        if time.monotonic() >= until:
            break
        time.sleep(0.2)
    print(f"process {pid} exports no menu at {path} after {k_menu_wait_seconds} s", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
