#pragma once
// The account, profile, role, team and invitation commands of the main
// window's account and team screens. Each makes one request to the service
// with the session's bearer token and answers the service's JSON as it
// came: the core reads none of these answers and keeps nothing of them.
// None of them ends the session on a 401 (the account refresh does that).
//
// Threading: the bodies run on the runtime's workers and block for their
// request; the config.db lock is held only to read the session, never
// across the request. Calls may overlap freely.
//
//   register_account_commands();   // during the setup, before the event loop runs

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_path_user_profile = "/user/profile";
inline constexpr std::string_view k_path_user_roles = "/user/roles";
inline constexpr std::string_view k_path_team_members = "/team/members";
inline constexpr std::string_view k_path_invite_create = "/invite/create";

inline constexpr std::string_view k_invite_create_failed = "invite create failed: ";
inline constexpr std::string_view k_invite_parse_failed = "invite parse failed: ";

// The profile as the front end edits it; each text goes out, empty or not.
struct UserProfile {
    std::string writing_style;
    std::string language;
    std::string bio;
    std::string custom_instructions;
};

// GET "/auth/me": the answer's JSON; null when signed out or for a status
// outside 200-299.
Result<Json> get_account_info(AppState& state);
// GET "/team/members", answered the same way.
Result<Json> get_team_members(AppState& state);
// POST "/user/profile" {"bio", "custom_instructions", "language",
// "writing_style"}: the answer's JSON whatever its status; "auth-required"
// when signed out.
Result<Json> set_user_profile(AppState& state, const UserProfile& profile);
// POST "/user/roles" {"roles"}, the list unchanged and in its order.
Result<Json> set_user_roles(AppState& state, const std::vector<std::string>& roles);
// POST "/invite/create" {"email"}, the address unchecked. Its errors start
// with "invite create failed: " and "invite parse failed: ".
Result<Json> create_invite(AppState& state, const std::string& email);

// Attaches the five bodies to the dispatcher.
void register_account_commands();

}  // namespace vesk_lib::lib
