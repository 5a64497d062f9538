#include "commands/meeting_window_commands.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/state.h"
#include "auth/account_wipe.h"
#include "logging.h"
#include "meetings/meeting_window.h"
#include "meetings/meetings_state.h"
#include "meetings/store.h"
#include "util/file_write.h"

namespace vesk_lib::meeting_window {
namespace {

namespace fs = std::filesystem;
using vesk::shell::Answer;

// Long enough for every id the service hands out, short enough for any file name.
constexpr std::size_t k_max_cache_id_bytes = 64;
constexpr std::string_view k_cache_extension = ".json";

fs::path cache_dir(const fs::path& data_dir) { return data_dir / auth::k_meeting_cache_name; }

bool valid_cache_id(std::string_view id) {
    return !id.empty() && id.size() <= k_max_cache_id_bytes && std::ranges::all_of(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

Json meeting_cache_load(const fs::path& data_dir) {
    Json entries = Json::array();
    std::error_code ec;
    fs::directory_iterator it(cache_dir(data_dir), ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // A leftover "<id>.json.tmp", a name ending in ".JSON" and a bare
        // ".json" (which has no extension) are not entries.
        const fs::path& path = it->path();
        if (path.filename().extension() != k_cache_extension) continue;
        auto bytes = files::read_whole(path);
        if (!bytes) {
            log::warn(k_log_target, k_cache_unreadable_log, bytes.error());
            continue;
        }
        // Removed between the listing and the read: nothing to skip with a word.
        if (!*bytes) continue;
        try {
            entries.push_back(Json::parse(**bytes));
        } catch (const Json::exception& e) {  // a number out of range too, not only bad syntax
            log::warn(k_log_target, k_cache_unreadable_log, e.what());
        }
    }
    return entries;
}

Status meeting_cache_save(const fs::path& data_dir, std::string_view id, const std::optional<Json>& entry) {
    if (!valid_cache_id(id)) return fail(std::string(meetings::store::k_invalid_meeting_id));
    const fs::path dir = cache_dir(data_dir);
    const fs::path file = dir / (std::string(id) + std::string(k_cache_extension));
    std::error_code ec;
    if (!entry || entry->is_null()) {
        fs::remove(file, ec);
        if (ec) return fail(error_text(ec));
        return {};
    }
    fs::create_directories(dir, ec);
    if (ec) return fail(error_text(ec));
    // The sorted JSON type writes every object's members in ascending byte
    // order of their names, whatever order the front end sent them in.
    return files::replace_file(file, nlohmann::json(*entry).dump());
}

Status meeting_window_show(const vesk::shell::AppHandle& app) {
    auto window = app.window(std::string(k_meeting_window_label));
    if (!window) return fail(std::string(k_window_missing_error));
    if (auto meetings = app.try_state<meetings::commands::MeetingsState>()) meetings->window_shown->store(true);
    window->show();
    // Raising alone may leave it behind the window in front; on top and off
    // again brings it forward without keeping it there.
    window->set_always_on_top(true);
    window->set_always_on_top(false);
    return {};
}

void meeting_window_hide(const vesk::shell::AppHandle& app) {
    if (auto meetings = app.try_state<meetings::commands::MeetingsState>()) meetings->window_shown->store(false);
    if (auto window = app.window(std::string(k_meeting_window_label))) window->hide();
}

void register_meeting_window_commands() {
    lib::register_command("meeting_cache_load", [](lib::CommandCall& call) {
        return Answer::ok(meeting_cache_load(call.state<lib::AppState>().data_dir));
    });
    lib::register_command("meeting_cache_save", [](lib::CommandCall& call) {
        return lib::null_or_error(meeting_cache_save(call.state<lib::AppState>().data_dir, call.text("id"), call.json("entry")));
    });
    lib::register_command("meeting_window_show",
                          [](lib::CommandCall& call) { return lib::null_or_error(meeting_window_show(call.app())); });
    lib::register_command("meeting_window_hide", [](lib::CommandCall& call) {
        meeting_window_hide(call.app());
        return Answer::ok(nullptr);
    });
}

}  // namespace vesk_lib::meeting_window
