#pragma once
// Top-level windows of an X display, as a window manager that follows the
// EWMH conventions reports them.
//
// The window in front is the root window's _NET_ACTIVE_WINDOW (None: no
// window in front). A window's process is its _NET_WM_PID (0 when it does
// not set one), its title _NET_WM_NAME in UTF-8, else WM_NAME, and its class
// the class part of WM_CLASS; bytes that are not UTF-8 become U+FFFD. A
// window counts as minimised when its _NET_WM_STATE holds
// _NET_WM_STATE_HIDDEN or its WM_STATE is Iconic. Restoring maps an iconic
// window again; activating asks the window manager through a
// _NET_ACTIVE_WINDOW message as a pager would (source indication 2) with a
// server timestamp. A process's executable is read from /proc/<pid>/exe.
//
// A watch of the window in front opens one more connection that selects
// the root window's PropertyNotify and wakes on the window manager's updates
// of _NET_ACTIVE_WINDOW alone. A watch of the pointer opens one more that
// selects XInput2 raw motion and raw button presses and the root window's
// ConfigureNotify (a pointer a program warps is seen at the next of them);
// it needs XInput 2.0 and is absent without it.
//
// The facility has an X connection of its own with a tiny unmapped window
// for server timestamps. X errors on that connection (a window that is gone)
// never end the process: they make the call answer "no" or nothing.
//
// Threading: every member is safe from any thread; one mutex serialises the
// connection.

#include <memory>
#include <string>

#include "platform/window_system.h"

namespace vesk::platform {

// Opens the display named by `display_name` (DISPLAY when empty); null when
// it cannot be opened.
std::shared_ptr<WindowSystem> make_x11_window_system(const std::string& display_name = {});

}  // namespace vesk::platform
