#include "auth/account_wipe.h"

#include <filesystem>
#include <string>

#include "app/state.h"
#include "session/session.h"
#include "config/settings.h"
#include "logging.h"
#include "meetings/meetings_state.h"
#include "recordings/recordings.h"
#include "slots/slots.h"

namespace vesk_lib::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_no_state = "forget account data: the application state is not managed";
const std::string k_wipe_batch =
    "DELETE FROM history;"
    "DELETE FROM recording_uploads;"
    "DELETE FROM dictation_retries;"
    "DELETE FROM config WHERE key IN ('sync_cursor', 'server_meetings');";
const std::string k_delete_keys = "DELETE FROM config WHERE key IN (?1, ?2)";
const std::string k_set_had_account = "INSERT OR REPLACE INTO config (key, value) VALUES (?1, 'true')";
const std::string k_delete_retries = "DELETE FROM dictation_retries";

// A folder goes with everything below it; a missing path is not a failure.
Status remove_path(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        if (!ec || ec == std::errc::no_such_file_or_directory) return {};
        return fail(std::string(k_removal_failed_prefix) + ec.message());
    }
    if (status.type() == fs::file_type::directory) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) return fail(std::string(k_removal_failed_prefix) + ec.message());
    return {};
}

}  // namespace

Status wipe_account(db::Connection& conn) {
    if (auto done = conn.execute_batch(k_wipe_batch); !done)
        return fail(std::string(k_wipe_account_prefix) + done.error().message);
    if (auto done = conn.execute(k_delete_keys, std::string(config::k_key_recordings_notice_seen),
                                 std::string(config::k_key_owner_user_id));
        !done)
        return fail(std::string(k_wipe_account_prefix) + done.error().message);
    return clear_session(conn);
}

Status forget_account(db::Connection& conn) {
    if (auto done = conn.execute(k_set_had_account, std::string(config::k_key_had_account)); !done)
        return fail(fmt::format(fmt::runtime(config::k_set_flag_error), done.error().message));
    if (auto done = conn.execute(k_delete_retries); !done)
        return fail(std::string(k_forget_account_prefix) + done.error().message);
    if (auto done = conn.execute(k_delete_keys, std::string(config::k_key_recordings_notice_seen),
                                 std::string(config::k_key_owner_user_id));
        !done)
        return fail(std::string(k_forget_account_prefix) + done.error().message);
    return {};
}

Status forget_account_data(const vesk::shell::AppHandle& app) {
    if (auto& end = slots::slots().end_active_meeting) (void)end(app, std::string(k_meeting_stop_reason));

    auto recordings = recordings::recordings_folder(app);
    if (!recordings) return fail(recordings.error());
    auto state = app.try_state<lib::AppState>();
    if (!state) return fail(std::string(k_no_state));
    auto meetings = app.try_state<meetings::commands::MeetingsState>();
    const fs::path meetings_dir =
        meetings ? meetings->meetings_dir : state->data_dir / meetings::commands::k_meetings_dir_name;

    const Status wiped = state->with_db([&](db::Connection& conn) -> Status {
        if (auto done = wipe_account(conn); !done) return done;
        for (const fs::path& path : {*recordings, meetings_dir, state->data_dir / k_meeting_cache_name,
                                     state->data_dir / k_glossary_cache_name})
            if (auto removed = remove_path(path); !removed) return removed;
        return forget_account(conn);
    });
    if (!wiped) return wiped;
    // The token leaves the secret store once config.db is free again.
    if (auto removed = finish_clearing_session(); !removed) return removed;

    sign_in_state().with([](SignInState& s) { s.profile = {}; });
    app.emit(std::string(k_account_forgotten_event), nullptr);
    return {};
}

}  // namespace vesk_lib::auth
