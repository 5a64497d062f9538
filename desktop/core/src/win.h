#pragma once
// The desktop functions the rest of the application needs: the window in
// front and the program that owns it, whether it is a terminal, giving the
// focus back to a window the user left, the last window of another program,
// start at log-in, paths for the system opener, and the local time-zone
// offset. Everything goes through the platform's window facility, so tests
// run it on the fake one.
//
// Window keys: the decimal form of a window handle as a signed 64-bit
// number; the program's own windows share the own key instead (the
// application identifier, set once when the watcher starts).
//
// Threading: every function is safe from any thread. refocus_previous_window
// blocks for 50 to about 600 ms and must not run on the main thread.

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace vesk_lib::win {

inline constexpr std::string_view k_log_target = "vesk_lib::win";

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

// The own key; empty until the watcher set it.
std::string own_app_id();
// None without a foreground window; the handle's decimal text for another
// program's window; the own key for one of ours.
std::optional<std::string> frontmost_window_key();
// The same rule, by the older name some callers use.
std::optional<std::string> frontmost_external_app_name();

// The key of the last window of another program that had the front, as the
// watcher remembers it.
std::optional<std::string> last_external_app();

// Stores the own key once and starts the thread "active-window".
void start_active_window_watcher(const std::string& app_id);

// Brings the window named by the key to the front; true when it is there.
bool refocus_previous_window(const std::string& token);

// The path to hand to the system opener; unchanged without a packaged identity.
std::string packaged_path(const std::string& path);

// Start at log-in through the desktop's autostart entry.
Result<bool> startup_task_enabled();
Status set_startup_task(bool enabled);

// The local offset from UTC in whole minutes at the instant, or none.
std::optional<std::int32_t> local_utc_offset_minutes(std::int64_t unix_ms);

}  // namespace vesk_lib::win
