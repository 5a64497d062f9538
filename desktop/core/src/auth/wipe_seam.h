#pragma once
// The wipe of an account's local data, as the session record needs it: the
// account feature installs its routine here at set-up; store_session calls
// it when a new session belongs to another account than the one whose data
// is on this computer.
//
// Contract of the installed routine: it takes the config.db lock itself and
// releases it before it returns (the caller must not hold it), emits no
// "auth-changed" and leaves the sign-in phase alone; on failure it answers
// the error text and the steps already done stay done.
//
// Threading: install during set-up; forget_account_data is safe from any thread.

#include <functional>

#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::auth {

using ForgetAccountData = std::function<Status(const vesk::shell::AppHandle&)>;

// Answered while no routine is installed: another account's session is then
// refused rather than stored on top of the last account's data.
inline constexpr std::string_view k_wipe_unavailable = "forgetting the last account's data is not available";

// Answers the routine installed before, so tests can put it back.
ForgetAccountData install_forget_account_data(ForgetAccountData routine);

Status forget_account_data(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::auth
