#pragma once
// Xlib reports errors (BadWindow for a window that closed a moment ago)
// through one process-wide handler whose default ends the process. The X
// facilities adopt their connections here: errors on an adopted display are
// swallowed (each call checks its own results), every other display's errors
// go to the handler that was installed before.
//
// Threading: safe from any thread.

#include <X11/Xlib.h>

namespace vesk::platform {

void adopt_x_display(Display* display);
void release_x_display(Display* display);

}  // namespace vesk::platform
