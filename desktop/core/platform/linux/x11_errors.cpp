/*
 * Keeps a locked set of displays that one Xlib error handler, installed on the first adoption,
 * consults to swallow or forward errors.
 */
#include "platform/linux/x11_errors.h"

#include <mutex>
#include <set>

namespace vesk::platform {
namespace {

std::mutex g_error_mutex;
std::set<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_error_mutex);
        if (g_our_displays.contains(display)) return 0;
    }
    // Runs outside the lock, so a previous handler may take the mutex itself.
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

}  // namespace

void adopt_x_display(Display* display) {
    std::lock_guard lock(g_error_mutex);
    g_our_displays.insert(display);
    // Installing twice could save on_x_error as its own predecessor and make forwarding recurse
    // endlessly.
    if (!g_handler_installed) {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_handler_installed = true;
    }
}

void release_x_display(Display* display) {
    std::lock_guard lock(g_error_mutex);
    g_our_displays.erase(display);
}

}  // namespace vesk::platform
