#pragma once
// Storing the session of a sign-in or a refresh. It stands above the
// session record because a token of another account first forgets the
// last account's data on this computer, which reaches into every feature
// that keeps any.
//
// Threading: runs on its caller's thread and takes the config.db lock
// itself (released while the wipe runs and while the secret store keeps
// the token).

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::auth {

// Keeps a new token (without the tag) after a sign-in (with its e-mail, even
// an empty one) or a refresh (no e-mail: groq_api_key is kept). When its
// subject differs from owner_user_id the last account's local data is
// forgotten first (forget_account_data, auth/account_wipe.h), and so is a
// wipe left pending by an earlier failure, whatever the account; its
// failure is answered and nothing is stored. Then save_session (session/session.h)
// stores it. Changes neither SIGN_IN_STATE nor emits: callers do both, then
// call emit_auth_changed.
Status store_session(const vesk::shell::AppHandle& app, std::string_view token,
                     const std::optional<std::string>& email);

// store_session for the token a refresh answered, only while the stored
// token is still `sent`, the one the refresh was asked with (see
// save_session_if_current): a sign-out or another sign-in that landed while
// the refresh ran stays. Answers false when nothing was stored for that
// reason. A token of another subject is checked against `sent` before the
// last account's data is forgotten, then stored.
Result<bool> store_refreshed_session(const vesk::shell::AppHandle& app, std::string_view sent,
                                     std::string_view token);

}  // namespace vesk_lib::auth
