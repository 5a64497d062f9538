#pragma once
// The commands that act on the application as a whole: quitting and asking
// whether a quit would interrupt work, opening a link, the log folder or the
// recordings folder, offering an update in the tray menu, start at log-in,
// writing a front-end line into the log, the fixed system check of the
// onboarding, the recording pill's state and whether this is a store
// install. Also the opener step the rest of the application shares.
//
// Threading: the synchronous bodies run on the main thread (the tray menu
// is changed there); open_log_dir, open_recordings_dir, set_autostart and
// get_autostart run on the runtime's workers. open_external and
// open_recordings_folder are safe from any thread; the pill and busy reads
// are lock-free snapshots of atomics.
//
//   register_app_commands();   // during the setup, before the event loop runs

#include <string>
#include <string_view>

#include "logging.h"
#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_app_commands_log_target = "vesk_lib";

// Error texts.
inline constexpr std::string_view k_not_a_link_error = "not a link";
inline constexpr std::string_view k_open_failed_error = "Failed to open: {}";
inline constexpr std::string_view k_log_dir_error = "Failed to resolve log dir: {}";
inline constexpr std::string_view k_data_dir_error = "Failed to resolve data dir: {}";
inline constexpr std::string_view k_mkdir_error = "mkdir failed: {}";
inline constexpr std::string_view k_autostart_enable_error = "autostart enable: {}";
inline constexpr std::string_view k_autostart_disable_error = "autostart disable: {}";
inline constexpr std::string_view k_autostart_check_error = "autostart check: {}";
// Causes this desktop gives after "Failed to open: ".
inline constexpr std::string_view k_opener_refused_cause = "the system opener could not open {}";
inline constexpr std::string_view k_no_settings_page_cause = "this desktop has no settings page for {}";
inline constexpr std::string_view k_no_log_dir_cause = "the log folder is not known";
inline constexpr std::string_view k_no_tray_menu_error = "the tray menu does not exist";

// Log lines.
inline constexpr std::string_view k_quit_app_log = "[cmd] quit_app";
inline constexpr std::string_view k_open_recordings_log = "[cmd] open_recordings_folder \u2192 {}";
inline constexpr std::string_view k_open_log_dir_log = "[cmd] open_log_dir \u2192 {}";
inline constexpr std::string_view k_frontend_log_prefix = "[ui] ";

// The schemes open_url hands to the opener, compared byte for byte.
inline constexpr std::string_view k_link_schemes[] = {"http", "https", "mailto", "ms-settings"};
// Settings pages of another desktop: no opener here can show them, so only
// the sound pages are shown, through this desktop's own settings program.
inline constexpr std::string_view k_settings_page_scheme = "ms-settings:";

// The command line that toggles dictation through a second launch.
inline constexpr std::string_view k_toggle_command_line = "vesk --toggle";

enum class PillState { Idle, Recording, Processing };

// "idle", "recording", "processing".
std::string_view pill_state_text(PillState state);

// The recording pill's state from the capture's recording flag and the
// dictation's three flags. A pending push-to-talk press is not shown as a
// recording until it is announced; a stop or a transcription in flight
// shows as processing.
PillState pill_state(bool recording, bool stop_in_progress, bool press_pending, bool transcription_busy);

// Whether the text's part before its first ":" (the whole text without
// one) is one of the accepted link schemes. Nothing else is examined.
bool is_openable_link(std::string_view url);

// The log level of a front-end line: "error", "warn", "info" exactly, else Debug.
log::Level frontend_log_level(std::string_view level);

// {"mic","x11","xdotool","wayland","keys","typing","toggle"}, fixed values.
Json system_check_json();

// Whether the process runs as a packaged (store) install. This desktop has
// no package identity, so the answer is always false.
bool runs_packaged();

// Hands a path or URI to the system opener without waiting for the opened
// program; a sound settings address starts the desktop's sound settings
// instead, and any other settings address is refused. Error: "Failed to
// open: " + cause.
Status open_external(const vesk::shell::AppHandle& app, const std::string& target);

// Creates the recordings folder when missing and opens it; logs
// "[cmd] open_recordings_folder → " + its path. Errors: "Failed to resolve
// data dir: ", "mkdir failed: " and those of open_external.
Status open_recordings_folder(const vesk::shell::AppHandle& app);

// Start at log-in for this identity, on or off, and whether it is on.
Status set_autostart(const vesk::shell::AppHandle& app, bool enabled);
Result<bool> get_autostart(const vesk::shell::AppHandle& app);

// Attaches quit_app, exit_busy, open_url, open_log_dir, open_recordings_dir,
// set_update_available, set_autostart, get_autostart, frontend_log,
// system_check, get_pill_state and store_install to the dispatcher.
void register_app_commands();

}  // namespace vesk_lib::lib
