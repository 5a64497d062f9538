#pragma once
// The two reactions to a missing or refused session: the service refused
// the token (the session is cleared and the user asked to sign in again),
// and a feature that needs an account was started while signed out.
//
// Threading: both are safe from any thread; they take the config.db lock
// and the sign-in state's lock one after the other, never together.

#include <string>
#include <string_view>

#include "shell/app.h"

namespace vesk_lib::auth {

inline constexpr std::string_view k_auth_required_event = "auth-required";
inline constexpr std::string_view k_sign_in_again_message = "Please sign in again.";
inline constexpr std::string_view k_clear_failed_log = "[auth] clearing the session failed: {}";
inline constexpr std::string_view k_sign_in_required_log = "[auth] sign-in required (was signed in: {})";
inline constexpr std::string_view k_start_ignored_log = "[auth] signed out → start ignored, nothing recorded";

// The service answered 401: clears the stored session and the cached
// profile, sets the sign-in phase to idle, tells the front end (expired)
// and shows the main window. owner_user_id stays.
void end_expired_session(const vesk::shell::AppHandle& app);

// A start was asked for while signed out: tells the front end with the
// message and shows the main window; nothing stored changes.
void prompt_sign_in(const vesk::shell::AppHandle& app, const std::string& message);

}  // namespace vesk_lib::auth
