#include "auth/session_store.h"

#include "app/state.h"
#include "auth/account_wipe.h"
#include "logging.h"
#include "session/session.h"
#include "slots/slots.h"

namespace vesk_lib::auth {

namespace {

Status forget_last_account(const vesk::shell::AppHandle& app) {
    log::info(k_log_target, "{}", k_another_account_line);
    const auto watched = slots::installed_forget_account_data();
    return watched ? watched(app) : forget_account_data(app);
}

}  // namespace

Status store_session(const vesk::shell::AppHandle& app, std::string_view token,
                     const std::optional<std::string>& email) {
    auto state = app.try_state<lib::AppState>();
    if (!state) return fail(std::string(k_no_app_state));

    // A wipe left unfinished goes first whoever signs in: its meetings must
    // not be uploaded under the new session, even of the same account.
    if (wipe_pending(*state)) {
        if (auto finished = finish_pending_wipe(app); !finished) return finished;
    } else if (another_account(*state, token)) {
        if (auto forgotten = forget_last_account(app); !forgotten) return forgotten;
    }
    return save_session(*state, token, email);
}

Result<bool> store_refreshed_session(const vesk::shell::AppHandle& app, std::string_view sent,
                                     std::string_view token) {
    auto state = app.try_state<lib::AppState>();
    if (!state) return fail(std::string(k_no_app_state));

    if (another_account(*state, token)) {
        // The wipe ends the session the refresh was asked with, so the check
        // comes first.
        if (auto now = require_session_token(*state); !now || *now != sent) return false;
        if (auto forgotten = forget_last_account(app); !forgotten) return fail(std::move(forgotten.error()));
        if (auto saved = save_session(*state, token, std::nullopt); !saved) return fail(std::move(saved.error()));
        return true;
    }
    return save_session_if_current(*state, sent, token, std::nullopt);
}

}  // namespace vesk_lib::auth
