#pragma once
// The two reactions to a missing or refused session: the service refused
// the token (the session is cleared and the user asked to sign in again),
// and a feature that needs an account was started while signed out.
//
// Threading: both are safe from any thread; they take the config.db lock
// and the sign-in state's lock one after the other, never together.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace vesk_lib::auth {

inline constexpr std::string_view k_auth_required_event = "auth-required";
inline constexpr std::string_view k_sign_in_again_message = "Please sign in again.";
inline constexpr std::string_view k_clear_failed_log = "[auth] clearing the session failed: {}";
inline constexpr std::string_view k_sign_in_required_log = "[auth] sign-in required (was signed in: {})";
inline constexpr std::string_view k_start_ignored_log = "[auth] signed out → start ignored, nothing recorded";
inline constexpr std::string_view k_refusal_of_earlier_session_log =
    "[auth] a refusal of an earlier session ignored: another session is stored now";

// The service answered 401: clears the stored session and the cached
// profile, sets the sign-in phase to idle, tells the front end (expired)
// and shows the main window. owner_user_id stays.
void end_expired_session(const vesk::shell::AppHandle& app);

// The same for a refused request that carried `sent` (none: it went out
// without a session), acting only while the stored token is still exactly
// that one (clear_session_if_current). A refusal that arrives after the
// user signed in again, or after a refresh renewed the token, changes
// nothing and tells nobody; the line k_refusal_of_earlier_session_log says so.
void end_expired_session(const vesk::shell::AppHandle& app, std::optional<std::string_view> sent);

// A start was asked for while signed out: tells the front end with the
// message and shows the main window; nothing stored changes.
void prompt_sign_in(const vesk::shell::AppHandle& app, const std::string& message);

}  // namespace vesk_lib::auth
