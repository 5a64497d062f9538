#!/usr/bin/env python3
# Works a control of a running program through the accessibility bus, as an
# assistive tool would: the first visible element with the role and name
# given is scrolled into view and gets its first action (a button is
# pressed, a switch flipped, an option chosen). Web pages are reached too.
# With --where the element is only brought into view and the centre of it
# is printed as "X Y" in screen pixels, for a test that clicks it with the
# pointer the way a user does. Exits 1 when there is no such element,
# naming the roles that elements of that name have.
#
#   press.py [--where] PROGRAM-NAME ROLE NAME   (ROLE as AT-SPI names it,
#                                               e.g. "push button")
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

k_max_depth = 80
# How long a page may take to scroll an element into view; a busy machine
# takes its time.
k_scroll_seconds = 30

warnings.simplefilter("ignore", DeprecationWarning)

# Each call into the program waits this long for its answer (the library's
# own 0.8 s is too short for a busy machine, and a call that times out
# leaves out what it would have read). Milliseconds.
k_call_timeout_ms = 20000


def named(node, name, depth=0):
    """Every visible element with the name, depth first."""
    if node is None or depth > k_max_depth:
        return
    try:
        if node.get_name() == name and node.get_state_set().contains(Atspi.StateType.VISIBLE):
            yield node
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        yield from named(node.get_child_at_index(i), name, depth + 1)


def main():
    args = sys.argv[1:]
    where = bool(args) and args[0] == "--where"
    if where:
        args = args[1:]
    if len(args) != 3:
        print("usage: press.py [--where] PROGRAM-NAME ROLE NAME", file=sys.stderr)
        return 2
    program, role, name = args
    Atspi.set_timeout(k_call_timeout_ms, k_call_timeout_ms)
    desktop = Atspi.get_desktop(0)
    roles = set()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != program:
            continue
        for element in named(app, name):
            if element.get_role_name() != role:
                roles.add(element.get_role_name())
                continue
            # Below the fold of a page: brought into view first, as a user scrolls.
            if not element.get_state_set().contains(Atspi.StateType.SHOWING):
                element.get_component_iface().scroll_to(Atspi.ScrollType.ANYWHERE)
            if where:
                until = time.monotonic() + k_scroll_seconds
                while not element.get_state_set().contains(Atspi.StateType.SHOWING) and time.monotonic() < until:
                    time.sleep(0.05)
                if not element.get_state_set().contains(Atspi.StateType.SHOWING):
                    print(f"{role} {name!r} did not come into view in {k_scroll_seconds} s", file=sys.stderr)
                    return 1
                box = element.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
                print(box.x + box.width // 2, box.y + box.height // 2)
                return 0
            action = element.get_action_iface()
            if action is None or action.get_n_actions() == 0:
                print(f"{role} {name!r} has no action", file=sys.stderr)
                return 1
            return 0 if action.do_action(0) else 1
    print(f"no {role} {name!r} visible in {program} (roles of that name: {', '.join(sorted(roles)) or 'none'})",
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
