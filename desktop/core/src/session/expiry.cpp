/*
 * Reacts to a lost or absent session by updating sign-in state and telling the front end. Both
 * end_expired_session overloads clear storage first, then hand the outcome to
 * announce_sign_in_required. prompt_sign_in only emits and shows the window.
 */
#include "session/expiry.h"

#include "session/session.h"
#include "surfaces/main_window.h"
#include "app/state.h"
#include "logging.h"

namespace vesk_lib::auth {
namespace {

// What follows the clearing, whether or not it succeeded: the phase, the
// log line, the two events and the main window.
void announce_sign_in_required(const vesk::shell::AppHandle& app, bool was_signed_in, const Status& cleared) {
    // On failure the cached profile stays, yet the phase still goes idle and the events still go
    // out.
    if (cleared) {
        sign_in_state().with([](SignInState& s) { s.profile = AccountProfile{}; });
    } else {
        log::error(k_log_target, k_clear_failed_log, cleared.error());
    }
    sign_in_state().with([](SignInState& s) { s.phase = SignInPhase::Idle; });

    log::info(k_log_target, k_sign_in_required_log, was_signed_in ? "true" : "false");
    vesk::shell::Json payload = vesk::shell::Json::object();
    payload["expired"] = true;
    payload["message"] = k_sign_in_again_message;
    app.emit(std::string(k_auth_required_event), payload);
    // Rebuilt from what is stored, so if emptying the row failed this can still report signed_in
    // true.
    emit_auth_changed(app);
    lib::show_main_window(app);
}

}  // namespace

void end_expired_session(const vesk::shell::AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    // Read before clearing, which would make it false every time; an unreadable secret store also
    // gives false.
    const bool was_signed_in = require_session_token(state).has_value();
    const Status cleared = clear_session(state);
    announce_sign_in_required(app, was_signed_in, cleared);
}

void end_expired_session(const vesk::shell::AppHandle& app, std::optional<std::string_view> sent) {
    auto cleared = clear_session_if_current(app.state<lib::AppState>(), sent);
    // Three outcomes: an error is still announced, true is announced, and false (sent "A", stored
    // "B") stops here.
    if (cleared && !*cleared) {
        log::info(k_log_target, "{}", k_refusal_of_earlier_session_log);
        return;
    }
    announce_sign_in_required(app, sent.has_value(), cleared ? Status{} : Status(fail(cleared.error())));
}

void prompt_sign_in(const vesk::shell::AppHandle& app, const std::string& message) {
    log::info(k_log_target, "{}", k_start_ignored_log);
    // Carries no `expired` field, unlike the payload for an ended session.
    vesk::shell::Json payload = vesk::shell::Json::object();
    payload["message"] = message;
    app.emit(std::string(k_auth_required_event), payload);
    lib::show_main_window(app);
}

}  // namespace vesk_lib::auth
