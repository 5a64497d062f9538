#pragma once
// Keeps the stored session alive and the account details current: the
// refresher renews the session token at start-up and every 24th pass (about
// every 12 hours) and fetches the account details (name, plan, words left,
// server feature flags, e-mail) on every pass, one pass every 30 minutes.
//
// Usage, from the setup sequence once the start-up rule of the session has run:
//   threads->session_refresher = auth::start_session_refresher(app);
// Destroying the answer stops the refresher and joins it.
//
// Threading: the requests are synchronous over the shared client, so the
// refresher runs on a thread of its own (start_session_refresher), and
// refresh_account_info blocks its caller for the request. Each function is
// safe from any thread. No lock is held across a request; the config.db
// lock and the sign-in state's lock are taken one after the other for
// short steps, never together. Pauses go through the clock seam.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <thread>

#include "session/session.h"
#include "shell/app.h"
#include "util/json.h"

namespace vesk_lib::auth {

// The pause after each pass of the refresher.
inline constexpr std::chrono::milliseconds k_refresher_pause{1'800'000};
// The session refresh runs on passes 0, 24, 48, ...: every 12 hours of passes.
inline constexpr std::uint64_t k_passes_per_session_refresh = 24;
// Words a "free" plan may dictate per month.
inline constexpr std::uint32_t k_free_words_per_month = 1000;
inline constexpr std::string_view k_free_plan = "free";

inline constexpr std::string_view k_path_auth_refresh = "/auth/refresh";
inline constexpr std::string_view k_path_auth_me = "/auth/me";

// Account features that the service switches on for the account.
inline constexpr std::string_view k_feature_meetings = "meetings";
inline constexpr std::string_view k_feature_speakers = "speakers";
inline constexpr std::string_view k_feature_diagnostics = "diagnostics";

inline constexpr std::string_view k_refresh_failed_log = "[auth] /auth/refresh failed: {}";
inline constexpr std::string_view k_refresh_answered_log = "[auth] /auth/refresh answered {}";
inline constexpr std::string_view k_refresh_unreadable_log = "[auth] /auth/refresh answer unreadable: {}";
inline constexpr std::string_view k_session_refreshed_log = "[auth] session refreshed";
inline constexpr std::string_view k_refresh_store_failed_log = "[auth] storing the refreshed session failed: {}";
inline constexpr std::string_view k_me_failed_log = "[auth] /auth/me failed: {}";
inline constexpr std::string_view k_me_answered_log = "[auth] /auth/me answered {}";
inline constexpr std::string_view k_speakers_flag_failed_log = "[meetings] keeping the speakers flag failed: {}";
inline constexpr std::string_view k_diagnostics_flag_failed_log = "[diagnostics] keeping the server flag failed: {}";

// The cached profile from an answer of /auth/me: the trimmed first and last
// names joined by a blank, the trimmed tier as the plan, and for the plan
// "free" the words left of the month's 1000. Pure.
AccountProfile parse_user_profile(const Json& answer);

// One session refresh: POST /auth/refresh with the stored token; a new token
// is kept with store_session unless the stored session changed while the
// request ran. A 401 ends the session; every other failure leaves it. Does
// nothing while signed out.
void refresh_session(const vesk::shell::AppHandle& app);

// GET /auth/me: replaces the cached profile, stores the server feature flags
// and the account e-mail, and emits "auth-changed"; a 401 ends the session.
// Never fails: failures end it quietly or with a log line.
void refresh_account_info(const vesk::shell::AppHandle& app);

// The passes: the session refresh on every 24th pass (the first included),
// the account request on every pass, then the pause. Returns when `stop` is
// requested (at once between passes, within 250 ms during a pause; a
// request that is under way is finished first).
void run_session_refresher(const vesk::shell::AppHandle& app, std::stop_token stop);

// run_session_refresher on a thread of its own.
std::jthread start_session_refresher(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::auth
