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
// Threading: forget_account_data runs on its caller's thread; it takes the
// config.db lock itself (the caller must not hold it) from the database
// wipe through the removals, and the SIGN_IN_STATE lock only after
// releasing it. The two database steps expect the caller to hold the lock.

#include <string_view>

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

// Empties the history and both queues, deletes sync_cursor, server_meetings,
// recordings_notice_seen and owner_user_id, and ends the session (api_key
// and groq_api_key empty; the token leaves the secret store with the
// auth::finish_clearing_session that follows once the lock is released).
// Errors: "wipe account: {}", or the save's own text.
Status wipe_account(db::Connection& conn);

// Sets had_account and clears what a take finished during the removals may
// have left: the retry queue, recordings_notice_seen and owner_user_id.
// Errors: "set flag: {}", "forget account: {}".
Status forget_account(db::Connection& conn);

// Ends a live meeting, runs wipe_account, removes the recordings folder,
// the meetings folder, "meeting-cache" and "glossary_cache.json" (a path
// that does not exist is skipped), runs forget_account, takes the token out
// of the secret store (with the config.db lock released), empties the cached
// profile and emits "account-forgotten". Stops at the first failure and
// answers its text; what was done stays done. Emits no "auth-changed" and
// leaves the sign-in phase to the caller.
Status forget_account_data(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::auth
