#pragma once
// The local account data wipe: the one routine that removes an account's
// data from this computer, for sign-out, account deletion and a sign-in of
// another account.
//
// What goes: the session, the history, the retry and upload queues, the
// saved takes, the meetings, the meeting window cache, the glossary cache,
// the sync cursor, the server meetings switch and the cached account
// details. What stays: every other config row (the settings), dictionary.db,
// the log and the diagnostics files. had_account records that an account
// was used here.
//
// A wipe that stops part way is finished before anything of the account can
// reach the service again: "wipe_pending" is set in config.db before the
// first step and goes, together with owner_user_id, only after the last
// one. While it is set the meeting uploader sends nothing, and the next
// sign-in (store_session) and the next start finish the wipe first. Each
// removed path is first renamed to a hidden sibling (".meetings.wiping"),
// so that a writer still holding its name cannot add to a folder half
// removed; a later wipe removes what was left there.
//
// Threading: forget_account_data runs on its caller's thread; it parks the
// meeting uploader (waiting for a pass in progress) before it takes the
// config.db lock itself (the caller must not hold it) from the database
// wipe through the removals, and the SIGN_IN_STATE lock only after
// releasing it. The two database steps expect the caller to hold the lock.

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/state.h"
#include "db/sqlite.h"
#include "dictation/glossary_cache.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::auth {

inline constexpr std::string_view k_account_forgotten_event = "account-forgotten";
inline constexpr std::string_view k_meeting_stop_reason = "signed_out";
inline constexpr std::string_view k_meeting_cache_name = "meeting-cache";
inline constexpr std::string_view k_glossary_cache_name = dictation::k_glossary_cache_name;
inline constexpr std::string_view k_removal_failed_prefix = "removing local data failed: ";
inline constexpr std::string_view k_wipe_account_prefix = "wipe account: ";
inline constexpr std::string_view k_forget_account_prefix = "forget account: ";
inline constexpr std::string_view k_moved_aside_prefix = ".";
inline constexpr std::string_view k_moved_aside_suffix = ".wiping";
inline constexpr std::string_view k_finishing_wipe_line =
    "[auth] the last account's data was not all removed: finishing that first";

// Empties the history and both queues, deletes sync_cursor, server_meetings
// and recordings_notice_seen, and ends the session (api_key and
// groq_api_key empty; the token leaves the secret store with the
// auth::finish_clearing_session that follows once the lock is released).
// owner_user_id stays for forget_account. Errors: "wipe account: {}", or
// the save's own text.
Status wipe_account(db::Connection& conn);

// Sets had_account and clears what a take finished during the removals may
// have left: the retry queue and recordings_notice_seen; then, in one
// statement, owner_user_id and wipe_pending. Errors: "set flag: {}",
// "forget account: {}".
Status forget_account(db::Connection& conn);

// The hidden sibling a path is renamed to before it is removed.
std::filesystem::path moved_aside_path(const std::filesystem::path& path);

// Removes a path with everything below it; a missing path is not a
// failure. Error: "removing local data failed: {}".
Status remove_whole_path(const std::filesystem::path& path);

// Removes each moved-aside path; remove_whole_path unless a test installs
// another (to make a removal fail part way). Answers the one before.
using PathRemover = std::function<Status(const std::filesystem::path&)>;
PathRemover install_path_remover(PathRemover remover);

// Ends a live meeting, parks the meeting uploader, sets wipe_pending, runs
// wipe_account, moves aside and removes the recordings folder, the meetings
// folder, "meeting-cache" and "glossary_cache.json" (a path that does not
// exist is skipped), runs forget_account, takes the token out of the secret
// store (with the config.db lock released), empties the cached profile and
// emits "account-forgotten". Stops at the first failure and answers its
// text; what was done stays done and wipe_pending stays set. Emits no
// "auth-changed" and leaves the sign-in phase to the caller.
Status forget_account_data(const vesk::shell::AppHandle& app);

// Whether a wipe was started and has not finished. Takes the config.db lock.
bool wipe_pending(lib::AppState& state);

// Runs the wipe again when one is pending (the routine a test installed in
// slots::install_forget_account_data, else forget_account_data); nothing
// otherwise. Answers the wipe's failure.
Status finish_pending_wipe(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::auth
