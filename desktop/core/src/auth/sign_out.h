#pragma once
// Sign-out and account deletion: what a sign-out would lose, the sign-out
// with its last sync and its confirmation, and the deletion of the account
// on the service. Both end with the local account data wipe.
//
// Threading: sign_out_check runs on the main thread and holds the config.db
// lock for its two counts only. sign_out and delete_account block their
// thread for requests and the last sync: run them on a thread of their own.
// Neither holds the config.db lock when it calls the wipe, and the
// SIGN_IN_STATE lock is taken only after releasing it.

#include <cstdint>
#include <string_view>

#include "app/state.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::auth {

inline constexpr std::string_view k_end_meeting_to_sign_out = "End the meeting first, then sign out.";
inline constexpr std::string_view k_end_meeting_to_delete = "End the meeting first, then delete your account.";
inline constexpr std::string_view k_delete_unreachable =
    "Vesk could not be reached. Nothing was deleted. Check your connection and try again.";
inline constexpr std::string_view k_delete_session_ended = "Your session ended. Sign in again, then delete your account.";
inline constexpr std::string_view k_delete_too_many = "Too many attempts. Please try again in an hour.";
inline constexpr std::string_view k_delete_failed = "Deleting your account failed. Nothing was deleted. Please try again.";

inline constexpr std::string_view k_sign_out_line = "[cmd] sign_out";
inline constexpr std::string_view k_last_sync_line = "[auth] last sync before sign-out: {} pushed";
inline constexpr std::string_view k_last_sync_failed_line = "[auth] last sync before sign-out failed: {}";
inline constexpr std::string_view k_last_sync_timed_out_line = "[auth] last sync before sign-out timed out";
inline constexpr std::string_view k_confirm_line = "[auth] sign-out waits for a confirm: unsynced work is left";
inline constexpr std::string_view k_deleted_line = "[account] deleted ({}); local data wiped";
inline constexpr std::string_view k_delete_answered_line = "[account] delete answered {}";

inline constexpr std::string_view k_path_account = "/account";
// How long the sign-out waits for its last sync.
inline constexpr std::int64_t k_last_sync_limit_ms = 10'000;

// What a sign-out would lose.
struct SignOutCheck {
    std::int64_t dictations = 0;  // history rows not yet on the service
    std::int64_t unsent = 0;      // saved takes waiting for a transcription
    std::uint64_t meetings = 0;   // local meetings not fully uploaded
    bool recording = false;       // a meeting records now
    bool operator==(const SignOutCheck&) const = default;
    bool loses_work() const { return dictations > 0 || unsent > 0 || meetings != 0; }
};

// {"dictations", "unsent", "meetings", "recording"} in this order.
vesk::shell::Json sign_out_check_json(const SignOutCheck& check);

SignOutCheck sign_out_check(const vesk::shell::AppHandle& app, lib::AppState& state);

// Null when the account's data was forgotten, a SignOutCheck when unsynced
// work would be lost and `force` is false, or an error text.
Result<vesk::shell::Json> sign_out(const vesk::shell::AppHandle& app, std::shared_ptr<lib::AppState> state, bool force);

// "deleted" (200) or "pending" (202) once the service took the request and
// the local data is forgotten, or an error text.
Result<vesk::shell::Json> delete_account(const vesk::shell::AppHandle& app, lib::AppState& state);

// Registers "sign_out_check", "sign_out" and "delete_account".
void register_sign_out_commands();

}  // namespace vesk_lib::auth
