/*
 * Erases an account's local data in an order that lets an interrupted wipe be run again.
 * forget_account_data ends the live meeting, parks the uploader and then, in a single with_db
 * call, sets the pending mark, empties the rows, removes four paths and clears the mark last. The
 * token and the cached profile follow once the database is free. finish_pending_wipe reads the
 * mark and repeats the whole run, so each step has to accept finding its work already done.
 */
#include "auth/account_wipe.h"

#include <filesystem>
#include <mutex>
#include <string>

#include "app/state.h"
#include "session/session.h"
#include "config/settings.h"
#include "logging.h"
#include "meetings/meetings_state.h"
#include "meetings/upload_task.h"
#include "recordings/recordings.h"
#include "slots/slots.h"

namespace vesk_lib::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_no_state = "forget account data: the application state is not managed";
// The sync cursor goes with the history: kept past the emptied table, it would make the next pull
// start after the rows just deleted.
const std::string k_wipe_batch =
    "DELETE FROM history;"
    "DELETE FROM recording_uploads;"
    "DELETE FROM dictation_retries;"
    "DELETE FROM config WHERE key IN ('sync_cursor', 'server_meetings');";
const std::string k_delete_notice = "DELETE FROM config WHERE key = ?1";
// The owner and the pending mark go together, in one statement, once
// nothing of the account is left.
const std::string k_delete_last_keys = "DELETE FROM config WHERE key IN (?1, ?2, ?3)";
const std::string k_set_had_account = "INSERT OR REPLACE INTO config (key, value) VALUES (?1, 'true')";
const std::string k_delete_retries = "DELETE FROM dictation_retries";

}  // namespace

// A folder goes with everything below it.
Status remove_whole_path(const fs::path& path) {
    // symlink_status looks at the link itself, so a link to a folder takes the fs::remove branch
    // below and the folder it points to is left alone.
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        // A missing path may come back as not_found with or without an error code; both count as
        // done, while a path that cannot be examined is a failure.
        if (!ec || ec == std::errc::no_such_file_or_directory) return {};
        return fail(std::string(k_removal_failed_prefix) + ec.message());
    }
    if (status.type() == fs::file_type::directory) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) return fail(std::string(k_removal_failed_prefix) + ec.message());
    return {};
}

namespace {

// The mutex guards the remover; an empty remover stands for remove_whole_path.
struct RemoverSlot {
    std::mutex mutex;
    PathRemover remover;
};

RemoverSlot& remover_slot() {
    static RemoverSlot s;
    return s;
}

Status remove_moved_aside(const fs::path& aside) {
    // The remover is copied under the lock and run after its release, so a long removal does not
    // hold up install_path_remover, and a remover may call that itself without a deadlock.
    PathRemover remover;
    {
        std::lock_guard lock(remover_slot().mutex);
        remover = remover_slot().remover;
    }
    return remover ? remover(aside) : remove_whole_path(aside);
}

// Moves the path out of the way first, so that no writer still holding its
// name adds to a folder half removed, then removes it. What an earlier wipe
// moved aside and could not remove goes first.
Status move_aside_and_remove(const fs::path& path) {
    const fs::path aside = moved_aside_path(path);
    // A folder cannot be renamed onto one that still has content, so a leftover from an earlier
    // wipe would make the rename below fail.
    if (auto removed = remove_moved_aside(aside); !removed) return removed;
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return fail(std::string(k_removal_failed_prefix) + ec.message());
    return remove_moved_aside(aside);
}

}  // namespace

// For "/data/meeting-cache" this gives "/data/.meeting-cache.wiping". Keeping the same parent lets
// the rename work without copying the content. The path must not end in a separator: its filename
// would be empty and the result would lie inside the folder to be moved.
fs::path moved_aside_path(const fs::path& path) {
    return path.parent_path() /
           (std::string(k_moved_aside_prefix) + path.filename().string() + std::string(k_moved_aside_suffix));
}

// After the swap the parameter holds the previous remover, which is what the caller gets back;
// installing an empty one restores the default.
PathRemover install_path_remover(PathRemover remover) {
    std::lock_guard lock(remover_slot().mutex);
    std::swap(remover_slot().remover, remover);
    return remover;
}

Status wipe_account(db::Connection& conn) {
    if (auto done = conn.execute_batch(k_wipe_batch); !done)
        return fail(std::string(k_wipe_account_prefix) + done.error().message);
    if (auto done = conn.execute(k_delete_notice, std::string(config::k_key_recordings_notice_seen)); !done)
        return fail(std::string(k_wipe_account_prefix) + done.error().message);
    return clear_session(conn);
}

Status forget_account(db::Connection& conn) {
    if (auto done = conn.execute(k_set_had_account, std::string(config::k_key_had_account)); !done)
        return fail(fmt::format(fmt::runtime(config::k_set_flag_error), done.error().message));
    if (auto done = conn.execute(k_delete_retries); !done)
        return fail(std::string(k_forget_account_prefix) + done.error().message);
    // The statements run one by one, and the mark is deleted in the last of them, so a failure in
    // either earlier one still leaves the wipe pending.
    if (auto done = conn.execute(k_delete_last_keys, std::string(config::k_key_recordings_notice_seen),
                                 std::string(config::k_key_owner_user_id), std::string(config::k_key_wipe_pending));
        !done)
        return fail(std::string(k_forget_account_prefix) + done.error().message);
    return {};
}

bool wipe_pending(lib::AppState& state) {
    return state.with_db([](db::Connection& conn) { return config::get_flag(conn, config::k_key_wipe_pending); });
}

Status forget_account_data(const vesk::shell::AppHandle& app) {
    // The stop's result is dropped on purpose, so a meeting that fails to end does not block the
    // wipe; an empty slot skips the step.
    if (auto& end = slots::slots().end_active_meeting) (void)end(app, std::string(k_meeting_stop_reason));

    // The folder and the state are looked up before the mark is set, so a failure here leaves no
    // wipe pending and no data removed.
    auto recordings = recordings::recordings_folder(app);
    if (!recordings) return fail(recordings.error());
    auto state = app.try_state<lib::AppState>();
    if (!state) return fail(std::string(k_no_state));
    auto meetings = app.try_state<meetings::commands::MeetingsState>();
    // Without a managed meetings state the folder is taken by its usual name under the data
    // folder, so meetings already on disk are still removed.
    const fs::path meetings_dir =
        meetings ? meetings->meetings_dir : state->data_dir / meetings::commands::k_meetings_dir_name;

    // An upload pass in progress finishes before anything moves, and none
    // starts until the wipe is over; the pending mark keeps the uploader
    // from sending what a failed wipe leaves behind.
    std::unique_lock<std::mutex> parked;
    if (meetings) parked = meetings::uploader::park(*meetings);
    const Status wiped = state->with_db([&](db::Connection& conn) -> Status {
        if (auto marked = config::set_flag(conn, config::k_key_wipe_pending); !marked) return marked;
        if (auto done = wipe_account(conn); !done) return done;
        // The first failure ends the loop: if the meeting cache cannot be removed, the glossary
        // cache is not tried, and the next run starts over from the recordings, whose absence then
        // counts as success.
        for (const fs::path& path : {*recordings, meetings_dir, state->data_dir / k_meeting_cache_name,
                                     state->data_dir / k_glossary_cache_name})
            if (auto removed = move_aside_and_remove(path); !removed) return removed;
        return forget_account(conn);
    });
    if (parked) parked.unlock();
    // The token leaves the secret store once config.db is free again, also
    // when a removal failed after the row was emptied.
    const Status token_removed = finish_clearing_session();
    // When both the wipe and the token removal failed, the wipe's error is the one answered.
    if (!wiped) return wiped;
    if (!token_removed) return token_removed;

    sign_in_state().with([](SignInState& s) { s.profile = {}; });
    app.emit(std::string(k_account_forgotten_event), nullptr);
    return {};
}

Status finish_pending_wipe(const vesk::shell::AppHandle& app) {
    auto state = app.try_state<lib::AppState>();
    // An unmanaged state counts as nothing to finish, whereas forget_account_data answers it with
    // an error.
    if (!state || !wipe_pending(*state)) return {};
    log::info(k_log_target, "{}", k_finishing_wipe_line);
    const auto watched = slots::installed_forget_account_data();
    return watched ? watched(app) : forget_account_data(app);
}

}  // namespace vesk_lib::auth
