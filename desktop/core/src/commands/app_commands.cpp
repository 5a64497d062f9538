/*
 * Serves the application-level commands: quitting, opening links and folders, autostart, the
 * tray's update entry, front-end log lines and the pill state. The openers meet in open_external,
 * which maps the target, deals with settings addresses itself and gives the rest to the app's
 * opener. It does not filter schemes; open_url does that before calling it, while the folder
 * commands pass paths the application worked out itself. Failures travel as Status texts, and
 * status_answer turns them into command answers.
 */
#include "commands/app_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/process_flags.h"
#include "app/state.h"
#include "commands/sound_settings.h"
#include "surfaces/tray_entries.h"
#include "recordings/recordings.h"
#include "shell/plugins/basic.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::lib {
namespace {

namespace fs = std::filesystem;
using vesk::shell::Answer;
using vesk::shell::AppHandle;
using vesk::shell::plugins::AutostartPlugin;

constexpr std::string_view k_app_target = k_app_commands_log_target;
// A binary replaced by an update keeps running under its old name plus this.

Status failed_to_open(std::string_view cause) { return fail(fmt::format(fmt::runtime(k_open_failed_error), cause)); }


Answer status_answer(const Status& status) {
    return status ? Answer::ok(nullptr) : Answer::error(status.error());
}

}  // namespace

std::string_view pill_state_text(PillState state) {
    switch (state) {
        case PillState::Recording:
            return "recording";
        case PillState::Processing:
            return "processing";
        // Leaves the switch for the shared return, so a value outside the enumeration also reads
        // as idle.
        case PillState::Idle:
            break;
    }
    return "idle";
}

// The order of the tests is the priority. A stop in progress wins even while the capture still
// reports recording. A recording whose press is still pending does not show as one: with recording
// and press_pending true the result is Idle, or Processing if a transcription is busy.
PillState pill_state(bool recording, bool stop_in_progress, bool press_pending, bool transcription_busy) {
    if (stop_in_progress) return PillState::Processing;
    if (recording && !press_pending) return PillState::Recording;
    return transcription_busy ? PillState::Processing : PillState::Idle;
}

bool is_openable_link(std::string_view url) {
    // For "mailto:someone" this is "mailto". Without a colon find gives npos and the whole text is
    // compared. The match is exact, so letter case counts.
    const std::string_view scheme = url.substr(0, url.find(':'));
    return std::find(std::begin(k_link_schemes), std::end(k_link_schemes), scheme) != std::end(k_link_schemes);
}

log::Level frontend_log_level(std::string_view level) {
    if (level == "error") return log::Level::Error;
    if (level == "warn") return log::Level::Warn;
    if (level == "info") return log::Level::Info;
    // An unknown level, or one in another letter case such as "Error", is still logged, at the
    // lowest level used here.
    return log::Level::Debug;
}

Json system_check_json() {
    Json out = Json::object();
    out["mic"] = true;
    out["x11"] = true;
    out["xdotool"] = true;
    out["wayland"] = false;
    out["keys"] = true;
    out["typing"] = true;
    out["toggle"] = k_toggle_command_line;
    return out;
}

// Because this is false, autostart goes through AutostartPlugin and "store_install" answers false.
bool runs_packaged() { return false; }

Status open_external(const AppHandle& app, const std::string& target) {
    // Mapped first, so the settings test, the opener and the error texts all work with the same
    // path.
    const std::string path = win::packaged_path(target);
    // The settings pages of the other desktop have no handler here; the
    // sound pages are shown by this desktop's own settings program where we
    // know one, and for the rest saying so beats handing them to an opener
    // that would only guess.
    if (path.starts_with(k_settings_page_scheme)) {
        if (is_sound_settings_address(path)) {
            auto shown = open_sound_settings();
            if (!shown) return failed_to_open(shown.error());
            // Three outcomes: an error is reported with its own cause, Opened ends the call, and
            // any other result falls through to the answer that there is no such page.
            if (*shown == SoundSettings::Opened) return {};
        }
        return failed_to_open(fmt::format(fmt::runtime(k_no_settings_page_cause), path));
    }
    if (!app.open_external(path)) return failed_to_open(fmt::format(fmt::runtime(k_opener_refused_cause), path));
    return {};
}

Status open_recordings_folder(const AppHandle& app) {
    auto folder = recordings::recordings_folder(app);
    if (!folder) return fail(fmt::format(fmt::runtime(k_data_dir_error), folder.error()));
    std::error_code ec;
    // A folder that already exists is no error, so this also works before the first recording has
    // been made.
    fs::create_directories(*folder, ec);
    if (ec) return fail(fmt::format(fmt::runtime(k_mkdir_error), ec.message()));
    log::info(k_app_target, fmt::runtime(k_open_recordings_log), folder->string());
    return open_external(app, folder->string());
}

namespace {

Status open_log_dir(const AppHandle& app) {
    const fs::path& dir = app.paths().log_dir;
    // Caught here so that the opener is never handed an empty path and the user gets a cause that
    // fits.
    if (dir.empty()) return fail(fmt::format(fmt::runtime(k_log_dir_error), k_no_log_dir_cause));
    log::info(k_app_target, fmt::runtime(k_open_log_dir_log), dir.string());
    // Not created here: a missing folder is the opener's failure to report.
    return open_external(app, dir.string());
}

Status open_url(const AppHandle& app, const std::string& url) {
    // The address comes from the front end, so its scheme is checked before open_external, which
    // would pass any kind of target on.
    if (!is_openable_link(url)) return fail(std::string(k_not_a_link_error));
    return open_external(app, url);
}

}  // namespace

Status set_autostart(const AppHandle& app, bool enabled) {
    const auto& identity = app.context().identity;
    if (runs_packaged()) return win::set_startup_task(identity, enabled);
    // Turning autostart off needs only the identity, so it still works when the path of the
    // executable cannot be found.
    if (!enabled) {
        if (auto off = AutostartPlugin::disable(identity); !off)
            return fail(fmt::format(fmt::runtime(k_autostart_disable_error), off.error()));
        return {};
    }
    auto exe = win::own_executable();
    // Shares the prefix of a failed enable, since to the user it is the same failure; only the
    // cause differs.
    if (!exe) return fail(fmt::format(fmt::runtime(k_autostart_enable_error), exe.error()));
    if (auto on = AutostartPlugin::enable(identity, *exe, {}); !on)
        return fail(fmt::format(fmt::runtime(k_autostart_enable_error), on.error()));
    return {};
}

Result<bool> get_autostart(const AppHandle& app) {
    const auto& identity = app.context().identity;
    if (runs_packaged()) return win::startup_task_enabled(identity);
    auto enabled = AutostartPlugin::is_enabled(identity);
    // A failed check is an error and not false, so the front end does not show autostart as off
    // when its state is unknown.
    if (!enabled) return fail(fmt::format(fmt::runtime(k_autostart_check_error), enabled.error()));
    return *enabled;
}

void register_app_commands() {
    register_command("quit_app", [](CommandCall& call) {
        log::info(k_app_target, "{}", k_quit_app_log);
        call.app().exit(0);
        return Answer::ok(nullptr);
    });
    register_command("exit_busy", [](CommandCall& call) {
        const ExitBusy busy = exit_busy_state(call.app());
        Json out = Json::object();
        out["meeting"] = busy.meeting;
        out["dictation"] = busy.dictation;
        return Answer::ok(std::move(out));
    });
    register_command("open_url", [](CommandCall& call) { return status_answer(open_url(call.app(), call.text("url"))); });
    register_command("open_log_dir", [](CommandCall& call) { return status_answer(open_log_dir(call.app())); });
    register_command("open_recordings_dir",
                     [](CommandCall& call) { return status_answer(open_recordings_folder(call.app())); });
    register_command("set_update_available", [](CommandCall& call) {
        // The tray module makes the edit under its own lock, so it cannot
        // interleave with the meeting items' edits.
        if (!offer_update_in_tray(call.app(), call.text("version")))
            return Answer::error(std::string(k_no_tray_menu_error));
        return Answer::ok(nullptr);
    });
    register_command("set_autostart", [](CommandCall& call) {
        return status_answer(set_autostart(call.app(), call.boolean("enabled")));
    });
    register_command("get_autostart", [](CommandCall& call) {
        auto enabled = get_autostart(call.app());
        return enabled ? Answer::ok(*enabled) : Answer::error(enabled.error());
    });
    register_command("frontend_log", [](CommandCall& call) {
        const log::Level level = frontend_log_level(call.text("level"));
        // The prefix marks the line as the front end's, because it goes to the same log target as
        // this module's own lines.
        log::write(k_app_target, level, std::string(k_frontend_log_prefix) + call.text("message"));
        return Answer::ok(nullptr);
    });
    register_command("system_check", [](CommandCall&) { return Answer::ok(system_check_json()); });
    register_command("get_pill_state", [](CommandCall& call) {
        const auto& state = call.state<AppState>();
        // One flag after another, without a lock: the answer is a snapshot.
        const bool recording = state.capture && state.capture->recording();
        const PillState pill = pill_state(recording, state.stop_in_progress.load(), state.press_pending.load(),
                                          state.transcription_busy.load());
        return Answer::ok(std::string(pill_state_text(pill)));
    });
    register_command("store_install", [](CommandCall&) { return Answer::ok(runs_packaged()); });
}

}  // namespace vesk_lib::lib
