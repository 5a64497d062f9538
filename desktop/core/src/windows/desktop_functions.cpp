/*
 * Answers questions about the window in front, brings an earlier window back, and handles start at
 * log-in and the local UTC offset. Window queries ask the platform's window system afresh on each
 * call and give an empty or negative answer when there is none. Two remembered values, the own key
 * and the last external window's key, each sit behind a mutex. The watcher start stores the own
 * key before its thread runs; frontmost_window_key then reports that key for our own windows, and
 * restore_focus_after_panel compares against it before it moves the focus.
 */
#include "util/thread_entry.h"
#include "windows/desktop_functions.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "windows/focus_context.h"
#include "logging.h"
#include "platform/window_system.h"
#include "shell/plugins/basic.h"
#include "util/clock.h"
#include "util/text.h"

namespace vesk_lib::win {
namespace {

namespace fs = std::filesystem;

// Window classes of consoles and terminals: the system's own consoles and
// the WM_CLASS class part that X11 terminals set.
constexpr std::string_view k_terminal_classes[] = {
    "mintty", "ConsoleWindowClass", "VirtualConsoleClass", "CASCADIA_HOSTING_WINDOW_CLASS",
    "XTerm", "UXTerm", "Gnome-terminal", "konsole", "Alacritty", "kitty", "org.wezfurlong.wezterm",
    "Xfce4-terminal", "Terminator", "Tilix", "Mate-terminal", "Lxterminal", "qterminal", "URxvt", "Rxvt",
    "St", "foot", "footclient", "Sakura", "Guake", "yakuake", "terminology", "Tilda", "Eterm",
    "cool-retro-term", "Deepin-terminal", "com.mitchellh.ghostty", "Roxterm", "Termite",
};

// Executable names (lower case, without ".exe") of terminal programs. Some
// terminals run in an interpreter (terminator, guake); their class names
// above recognise them.
constexpr std::string_view k_terminal_executables[] = {
    "mintty", "conemu", "conemu64", "alacritty", "wezterm-gui", "windowsterminal",
    "xterm", "uxterm", "gnome-terminal", "gnome-terminal-server", "konsole", "kitty", "wezterm",
    "xfce4-terminal", "terminator", "tilix", "mate-terminal", "lxterminal", "qterminal", "urxvt", "urxvtd",
    "rxvt", "st", "foot", "footclient", "sakura", "guake", "yakuake", "terminology", "tilda", "eterm",
    "cool-retro-term", "deepin-terminal", "ghostty", "kgx", "ptyxis", "roxterm",
};

// FILETIME ticks (100 ns since 1601) of the Unix epoch, and ticks per ms.
constexpr std::int64_t k_filetime_unix_epoch = 116444736000000000;
constexpr std::int64_t k_ticks_per_ms = 10000;

// Linux appends this to the target of /proc/self/exe once the running file has been unlinked.
constexpr std::string_view k_deleted_suffix = " (deleted)";

// Guards g_own_app_id, which keeps the first value it is given.
std::mutex g_own_mutex;
std::optional<std::string> g_own_app_id;

// Guards g_last_external_app, which each call of set_last_external_app replaces.
std::mutex g_last_external_mutex;
std::optional<std::string> g_last_external_app;

// The text cut after at most `units` UTF-16 units, never inside a
// character. The text is UTF-8; a character of four bytes takes two units.
std::string cut_to_utf16_units(std::string text, std::size_t units) {
    // Units are counted from the lead byte alone. With a limit of 3, "a", a four-byte character
    // and "b" use 1, then 3, and "b" would make 4, so the cut falls after byte 5.
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        const std::size_t need = len == 4 ? 2 : 1;
        if (used + need > units) break;
        used += need;
        // A sequence cut short at the end of the text would carry pos past it, and the resize
        // below would then add zero bytes.
        pos = std::min(text.size(), pos + len);
    }
    text.resize(pos);
    return text;
}

// A signed decimal number: an optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_handle(std::string_view token) {
    std::size_t i = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        i = 1;
    }
    // Refuses both an empty token and a lone sign.
    if (i == token.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        // Negative numbers are built downwards, "-12" going from -1 to -10 to -12. The lowest
        // 64-bit value therefore parses, although its magnitude has no positive 64-bit form.
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}


// Puts the cause into the one message that the start-at-log-in functions share for their failures.
std::string startup_error(const std::string& cause) { return fmt::format(fmt::runtime(k_startup_task_error), cause); }

}  // namespace

Result<std::string> own_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec).string();
    // A failed read_symlink sets ec and yields an empty path, so this test must come before the
    // path is used.
    if (ec) return fail(ec.message());
    // A binary replaced by an update keeps running under its old name.
    if (path.ends_with(k_deleted_suffix)) path.resize(path.size() - k_deleted_suffix.size());
    return path;
}

std::optional<ForegroundWindowInfo> foreground_window_info() {
    auto windows = vesk::platform::window_system();
    if (!windows) return std::nullopt;
    auto front = windows->foreground_window();
    if (!front) return std::nullopt;
    ForegroundWindowInfo info;
    info.window = front->handle;
    info.process_id = front->process_id;
    // Only the two strings are moved out of front; its process_id is still read below.
    info.title = cut_to_utf16_units(std::move(front->title), k_window_text_units);
    info.class_name = cut_to_utf16_units(std::move(front->class_name), k_window_text_units);
    info.exe_name = process_exe_name(front->process_id);
    return info;
}

std::string process_exe_name(std::uint32_t process_id) {
    auto windows = vesk::platform::window_system();
    if (!windows) return {};
    auto path = windows->process_image_path(process_id);
    if (!path) return {};
    std::string name = *path;
    // Both separators count, so a Windows path is cut as well: "C:\Tools\WezTerm-GUI.EXE" ends up
    // as "wezterm-gui".
    if (auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
    // Lower-casing has to precede the suffix test, which would otherwise miss ".EXE".
    std::transform(name.begin(), name.end(), name.begin(), text::ascii_lower);
    if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

// Either name is enough. Both comparisons are exact: the class must match in case too, and
// exe_name must already have the form process_exe_name gives it.
bool is_terminal(const ForegroundWindowInfo& info) {
    const auto listed = [](const auto& list, const std::string& name) {
        return std::find(std::begin(list), std::end(list), name) != std::end(list);
    };
    return listed(k_terminal_classes, info.class_name) || listed(k_terminal_executables, info.exe_name);
}

TerminalAnswer is_terminal_window() {
    auto info = foreground_window_info();
    if (!info) return TerminalAnswer::NoForegroundWindow;
    return is_terminal(*info) ? TerminalAnswer::Terminal : TerminalAnswer::OtherWindow;
}

// Ownership is decided by process id, not by title or class. Without a window system the answer is
// false.
bool is_own_window(const ForegroundWindowInfo& info) {
    auto windows = vesk::platform::window_system();
    return windows && info.process_id == windows->current_process_id();
}

std::string window_key(std::int64_t handle) { return std::to_string(handle); }

// The first key wins: later calls change nothing and return false.
bool set_own_app_id(const std::string& app_id) {
    std::lock_guard lock(g_own_mutex);
    if (g_own_app_id) return false;
    g_own_app_id = app_id;
    return true;
}

std::string own_app_id() {
    std::lock_guard lock(g_own_mutex);
    return g_own_app_id.value_or(std::string());
}

std::optional<std::string> frontmost_window_key() {
    auto info = foreground_window_info();
    if (!info) return std::nullopt;
    if (!is_own_window(*info)) return window_key(info->window);
    // Until the own key is set this is an empty string, not an absent value, so callers can still
    // tell it from having no foreground window.
    return own_app_id();
}

std::optional<std::string> frontmost_external_app_name() { return frontmost_window_key(); }

std::optional<std::string> last_external_app() {
    std::lock_guard lock(g_last_external_mutex);
    return g_last_external_app;
}

void set_last_external_app(std::string key) {
    std::lock_guard lock(g_last_external_mutex);
    g_last_external_app = std::move(key);
}

// The caller owns the watcher: destroying the returned jthread requests a stop and waits for the
// thread, so the handle must be kept for as long as the watch is wanted.
std::jthread start_active_window_watcher(const std::string& app_id) {
    set_own_app_id(app_id);
    try {
        // The key is read back rather than taken from app_id, so after a repeated call the thread
        // uses the key that was stored first. The read happens here, before the new thread exists.
        return std::jthread(threads::guarded_entry([own_key = own_app_id()](std::stop_token stop) {
            // Runs after guarded_entry has noted the inherited name, which must be read before
            // this replaces it.
            pthread_setname_np(pthread_self(), k_watcher_thread_name);
            hotkey::focus_watch_thread(own_key, hotkey::remember_external_window, std::move(stop));
        }));
    } catch (const std::system_error& e) {
        // std::jthread throws when the system cannot create a thread. The program then goes on
        // without a watcher, and the caller gets a handle with no thread behind it.
        log::warn(k_log_target, fmt::runtime(k_watcher_thread_failed), e.what());
        return {};
    }
}

bool refocus_previous_window(const std::string& token) {
    // Every return of this function passes through here, so even an immediate refusal takes the
    // settling time.
    const auto answer = [](bool in_front) {
        clock::sleep_for(k_refocus_settle);
        return in_front;
    };
    const auto handle = parse_handle(token);
    // A token that is not a decimal number, such as an application identifier with letters, ends
    // here without a log line.
    if (!handle) return answer(false);

    auto windows = vesk::platform::window_system();
    if (!windows || !windows->window_exists(*handle)) {
        log::warn(k_log_target, "{}", k_window_gone_warning);
        return answer(false);
    }
    // A minimized window is restored before it is asked to take the front.
    if (windows->is_minimized(*handle)) windows->restore_window(*handle);
    // A request that could not be sent gets one more try.
    if (!windows->activate_window(*handle)) windows->activate_window(*handle);

    // Success is judged by which window is really in front, not by what activate_window returned.
    // Each check that fails waits one interval, so the longest wait is k_refocus_checks intervals
    // plus the settling time.
    for (int check = 0; check < k_refocus_checks; ++check) {
        auto front = windows->foreground_window();
        if (front && front->handle == *handle) return answer(true);
        clock::sleep_for(k_refocus_check_interval);
    }
    log::warn(k_log_target, "{}", k_window_not_in_front_warning);
    return answer(false);
}

std::string packaged_path(const std::string& path) { return path; }

Result<bool> startup_task_enabled(const vesk::shell::Identity& identity) {
    auto enabled = vesk::shell::plugins::AutostartPlugin::is_enabled(identity);
    // This tests whether the query failed; a disabled entry is a success whose value is false.
    if (!enabled) return fail(startup_error(enabled.error()));
    return *enabled;
}

Status set_startup_task(const vesk::shell::Identity& identity, bool enabled) {
    using vesk::shell::plugins::AutostartPlugin;
    // Switching off needs no executable path, so it works even when own_executable fails.
    if (!enabled) {
        if (auto off = AutostartPlugin::disable(identity); !off) return fail(startup_error(off.error()));
        return {};
    }
    // Looked up before enabling, so a failure here returns without touching the autostart entry.
    auto exe = own_executable();
    if (!exe) return fail(startup_error(exe.error()));
    if (auto on = AutostartPlugin::enable(identity, *exe, {}); !on) return fail(startup_error(on.error()));
    return {};
}

std::optional<std::int32_t> local_utc_offset_minutes(std::int64_t unix_ms) {
    // The instant must be one a FILETIME can hold: 100 ns ticks from 1601 in
    // an unsigned 64-bit number.
    std::int64_t ticks = 0;
    if (__builtin_mul_overflow(unix_ms, k_ticks_per_ms, &ticks)) return std::nullopt;
    // 128 bits are needed because the multiplication can fit 64 signed bits and the sum with the
    // epoch still exceed them.
    const __int128 filetime = static_cast<__int128>(ticks) + k_filetime_unix_epoch;
    if (filetime < 0 || filetime >= (static_cast<__int128>(1) << 64)) return std::nullopt;

    // Whole seconds, rounded down, so an instant just before a change of
    // offset still gets the old one.
    std::int64_t seconds = unix_ms / 1000;
    // Division rounds towards zero: -1 ms gives 0 with remainder -1 and must become second -1,
    // while -1000 ms has no remainder and stays at -1.
    if (unix_ms % 1000 < 0) --seconds;
    const auto t = static_cast<std::time_t>(seconds);
    // localtime_r need not look at TZ again; the zone may have changed.
    tzset();
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes, and -12600 gives -210.
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

}  // namespace vesk_lib::win

namespace vesk_lib::lib {

// Blocks for as long as refocus_previous_window does. Its result is dropped, since no caller is
// told whether the window came back.
void restore_focus_after_panel(const vesk::shell::AppHandle&, const std::optional<std::string>& window_key) {
    if (!window_key) return;
    // When the user has already moved on to another program, its window stays in front.
    const auto front = win::frontmost_window_key();
    // Having no foreground window also ends here: the focus is handed back only while one of our
    // own windows holds it.
    if (!front || *front != win::own_app_id()) return;
    log::info("vesk_lib", fmt::runtime(k_focus_back_log), *window_key);
    (void)win::refocus_previous_window(*window_key);
}

}  // namespace vesk_lib::lib
