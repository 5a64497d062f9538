#pragma once
// The desktop's top-level windows as dictation needs them: which window is
// in front and which process owns it, whether a window still exists,
// bringing a window back to the front, and the executable of a process.
//
// Implementations: platform/linux (EWMH on X11: _NET_ACTIVE_WINDOW and the
// root window's PropertyNotify of it, _NET_WM_PID, _NET_WM_NAME, WM_CLASS,
// _NET_ACTIVE_WINDOW client messages; /proc for executables; XInput2 raw
// motion for the pointer) and platform/fake (scripted windows, processes
// and pointer movements).
//
// Window handles are the desktop's own ids widened to signed 64 bits; 0
// names no window.
//
// Threading: every member is safe from any thread and blocks only for a
// round trip to the desktop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vesk::platform {

struct TopLevelWindow {
    std::int64_t handle = 0;
    // 0 when the window does not say which process owns it.
    std::uint32_t process_id = 0;
    std::string title;       // UTF-8; invalid bytes replaced
    std::string class_name;  // the class part of WM_CLASS
    bool operator==(const TopLevelWindow&) const = default;
};

// Tells of changes of the window in front as the desktop announces them.
// Made before the first look at the window in front, it misses no change
// after that look. Used by one thread; only the stop request comes from
// another.
class ForegroundWatch {
public:
    virtual ~ForegroundWatch() = default;
    // Blocks until the window in front may have changed since the watch was
    // made or the last wait returned; false, at once, once a stop is
    // requested.
    virtual bool wait_for_change(const std::stop_token& stop) = 0;
};

// Tells of the pointer's movement and of changes of the screen's size, as
// the desktop announces them, so that a watcher of the pointer can sleep
// while nobody moves it. A movement that no device made (a program warped
// the pointer) may go unannounced until the next click or movement. Used
// by one thread; only the stop request comes from another.
class PointerWatch {
public:
    virtual ~PointerWatch() = default;
    // Forgets the movements announced so far; does not block.
    virtual void forget() = 0;
    // Blocks until the pointer moves or the screen changes (announced since
    // the watch was made, or since the last forget() or wait), `limit`
    // passes, or a stop is requested; true when something moved.
    virtual bool wait_for_motion(std::chrono::milliseconds limit, const std::stop_token& stop) = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // A watch of the pointer; null when the desktop announces no movements,
    // and a caller has to look now and then.
    virtual std::unique_ptr<PointerWatch> watch_pointer() { return nullptr; }

    // A watch of the window in front; null when the desktop announces no
    // changes, and a caller has to look again now and then.
    virtual std::unique_ptr<ForegroundWatch> watch_foreground() { return nullptr; }

    // The window in front, or nothing when none is.
    virtual std::optional<TopLevelWindow> foreground_window() = 0;
    // Whether the handle names an existing top-level window.
    virtual bool window_exists(std::int64_t handle) = 0;
    virtual bool is_minimized(std::int64_t handle) = 0;
    // Un-minimises the window.
    virtual void restore_window(std::int64_t handle) = 0;
    // Asks the window manager to bring the window to the front and give it
    // the focus; true when the request was sent. Whether it came to the
    // front shows in foreground_window() afterwards.
    virtual bool activate_window(std::int64_t handle) = 0;

    // The full path of the process's executable, or the reason it could not
    // be read.
    virtual std::expected<std::string, std::string> process_image_path(std::uint32_t process_id) = 0;
    // This process's id.
    virtual std::uint32_t current_process_id() = 0;
};

void install_window_system(std::shared_ptr<WindowSystem> windows);
std::shared_ptr<WindowSystem> window_system();

}  // namespace vesk::platform
