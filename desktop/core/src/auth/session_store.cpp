#include "auth/session_store.h"

#include "app/state.h"
#include "auth/account_wipe.h"
#include "logging.h"
#include "session/session.h"
#include "slots/slots.h"

namespace vesk_lib::auth {

Status store_session(const vesk::shell::AppHandle& app, std::string_view token,
                     const std::optional<std::string>& email) {
    auto state = app.try_state<lib::AppState>();
    if (!state) return fail(std::string(k_no_app_state));

    // A wipe left unfinished goes first whoever signs in: its meetings must
    // not be uploaded under the new session, even of the same account.
    if (wipe_pending(*state)) {
        if (auto finished = finish_pending_wipe(app); !finished) return finished;
    } else if (another_account(*state, token)) {
        log::info(k_log_target, "{}", k_another_account_line);
        const auto watched = slots::installed_forget_account_data();
        if (auto forgotten = watched ? watched(app) : forget_account_data(app); !forgotten) return forgotten;
    }
    return save_session(*state, token, email);
}

}  // namespace vesk_lib::auth
