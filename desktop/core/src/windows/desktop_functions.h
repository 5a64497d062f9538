#pragma once
// The desktop functions the rest of the application needs: the window in
// front and the program that owns it, whether it is a terminal, giving the
// focus back to a window the user left, the last window of another program,
// start at log-in, paths for the system opener, and the local time-zone
// offset. Everything goes through the platform's window facility, so tests
// run it on the fake one; without an installed facility there is never a
// foreground window.
//
// Window keys: the decimal form of a window handle as a signed 64-bit
// number; the program's own windows share the own key instead (the
// application identifier, set once when the watcher starts).
//
// Threading: every function is safe from any thread. refocus_previous_window
// blocks for 50 to about 600 ms and must not run on the main thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app.h"
#include "shell/context.h"
#include "util/result.h"

namespace vesk_lib::win {

inline constexpr std::string_view k_log_target = "vesk_lib::win";

inline constexpr std::string_view k_window_gone_warning = "[focus] the window the user left is gone — copied instead";
inline constexpr std::string_view k_window_not_in_front_warning =
    "[focus] the window the user left is not in front — copied instead";
inline constexpr std::string_view k_watcher_thread_failed = "[focus] active-window thread: {}";
inline constexpr const char* k_watcher_thread_name = "active-window";
inline constexpr std::string_view k_startup_task_error = "startup task: {}";

// Titles and class names are cut to this many UTF-16 units, as the
// system's own window text buffers are.
inline constexpr std::size_t k_window_text_units = 512;

// The checks after a focus request: a window manager needs a few frames to
// act on it, and callers must not wait much more than half a second.
inline constexpr int k_refocus_checks = 20;
inline constexpr std::chrono::milliseconds k_refocus_check_interval{25};
// Every refocus answer waits this long, so the paste that follows lands in
// a window that has settled.
inline constexpr std::chrono::milliseconds k_refocus_settle{50};

struct ForegroundWindowInfo {
    std::string exe_name;  // lower case, without ".exe"; empty when unreadable
    std::string title;
    std::string class_name;
    std::int64_t window = 0;
    std::uint32_t process_id = 0;
    bool operator==(const ForegroundWindowInfo&) const = default;
};

enum class TerminalAnswer { NoForegroundWindow, Terminal, OtherWindow };

std::optional<ForegroundWindowInfo> foreground_window_info();
std::string process_exe_name(std::uint32_t process_id);
// Whether a window with this class or executable name is a console or terminal.
bool is_terminal(const ForegroundWindowInfo& info);
TerminalAnswer is_terminal_window();

// Whether the window belongs to this process.
bool is_own_window(const ForegroundWindowInfo& info);
// The window key of a handle: its signed decimal text.
std::string window_key(std::int64_t handle);

// Sets the own key unless it was set before; true when this call set it.
bool set_own_app_id(const std::string& app_id);
// The own key; empty until it was set.
std::string own_app_id();
// None without a foreground window; the handle's decimal text for another
// program's window; the own key for one of ours.
std::optional<std::string> frontmost_window_key();
// The same rule, by the older name some callers use.
std::optional<std::string> frontmost_external_app_name();

// The key of the last window of another program that had the front, as the
// watcher remembers it.
std::optional<std::string> last_external_app();
// Replaces that key; only the watcher's callback writes it.
void set_last_external_app(std::string key);

// Stores the own key once and starts the thread "active-window". It runs
// until the returned thread is asked to stop: the exit stops and joins it
// before the window facility's X connection may close. Empty when the
// system refused the thread (logged).
[[nodiscard]] std::jthread start_active_window_watcher(const std::string& app_id);

// Brings the window named by the key to the front; true when it is there.
bool refocus_previous_window(const std::string& token);

// This program's executable, without /proc's " (deleted)" mark of a
// binary replaced while it runs.
Result<std::string> own_executable();

// The path to hand to the system opener. This desktop has no packaged
// identity that redirects folders, so it is the path itself.
std::string packaged_path(const std::string& path);

// Start at log-in through the desktop's autostart entry for the identity,
// launching this process's executable. Errors: "startup task: {}".
Result<bool> startup_task_enabled(const vesk::shell::Identity& identity);
Status set_startup_task(const vesk::shell::Identity& identity, bool enabled);

// The local offset from UTC in whole minutes at the instant, daylight
// saving included, by the C library's rules for the current zone (TZ); none
// for instants outside the range the offset is defined for.
std::optional<std::int32_t> local_utc_offset_minutes(std::int64_t unix_ms);

}  // namespace vesk_lib::win

namespace vesk_lib::lib {

inline constexpr std::string_view k_focus_back_log = "[focus] back to {}";

// With a window key, and while one of this program's windows is in front,
// gives the focus back to that window after a panel closed; otherwise
// nothing. May block for about half a second.
void restore_focus_after_panel(const vesk::shell::AppHandle& app, const std::optional<std::string>& window_key);

}  // namespace vesk_lib::lib
