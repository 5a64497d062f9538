/*
 * Signs the user out or deletes the account, and in both cases forgets the local data last of all
 * the steps that can fail. A sign-out runs one bounded history sync, then counts what is still
 * unsynced and either answers those counts for a confirmation or wipes. A deletion asks the
 * service first and wipes only after a 200 or 202. The wipe itself leaves the sign-in phase and
 * the auth event alone, so both paths set the phase to idle and emit after it succeeds. The two
 * blocking commands run on their own threads and settle a deferred answer.
 */
#include "auth/sign_out.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include "api/http.h"
#include "api/service.h"
#include "app/dispatcher.h"
#include "auth/account_wipe.h"
#include "auth/history_sync.h"
#include "session/session.h"
#include "config/history.h"
#include "logging.h"
#include "slots/slots.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace vesk_lib::auth {
namespace {

using vesk::shell::AppHandle;
using vesk::shell::Json;

constexpr std::string_view k_log_cmd_target = "vesk_lib";
// Rows already deleted, or staged for deletion, are left out even while marked pending: the user
// gave them up, so a sign-out does not lose them.
const std::string k_count_pending =
    "SELECT COUNT(*) FROM history\nWHERE pending_sync = 1 AND deleted_at IS NULL AND delete_staged_at IS NULL";
const std::string k_count_unsent = "SELECT COUNT(*) FROM dictation_retries";
constexpr std::string_view k_confirm_word = "DELETE";
// How often the sign-out looks whether its last sync has answered.
constexpr std::chrono::milliseconds k_sync_poll{50};

// An empty slot counts as no live meeting, so sign-out and deletion still work when nothing has
// installed the check.
bool meeting_live(const AppHandle& app) {
    auto& live = slots::slots().meeting_live;
    return live && live(app);
}

// Runs the pass on a thread of its own and waits for it up to the limit; a
// pass still running then is asked to stop and left to end by itself.
void last_sync(const AppHandle& app, const std::shared_ptr<lib::AppState>& state) {
    // Shared because the pass can outlive this function after a timeout: its thread still calls
    // set_value then, and a promise on this stack would be gone.
    auto result = std::make_shared<std::promise<Result<SyncSummary>>>();
    auto done = result->get_future();
    std::stop_source stop;
    // The lambda holds a copy of the stop source, but copies share one stop state, so request_stop
    // below still reaches the running pass.
    const bool started = app.runtime().spawn_thread([state, result, stop](std::stop_token) {
        result->set_value(sync_history(*state, stop.get_token()));
    });
    if (!started) {
        log::warn(k_log_cmd_target, fmt::runtime(k_last_sync_failed_line), "the runtime has stopped");
        return;
    }
    const std::int64_t start = clock::monotonic_ms();
    // A finished pass ends the wait at once; the 50 ms slice only sets how often the limit is
    // looked at. With a limit of 10,000 ms the first slice that ends at or past that mark gives
    // up, after about 200 slices.
    while (done.wait_for(k_sync_poll) != std::future_status::ready) {
        if (clock::monotonic_ms() - start >= k_last_sync_limit_ms) {
            stop.request_stop();
            log::warn(k_log_cmd_target, "{}", k_last_sync_timed_out_line);
            return;
        }
    }
    auto summary = done.get();
    if (summary) log::info(k_log_cmd_target, fmt::runtime(k_last_sync_line), summary->pushed);
    else log::warn(k_log_cmd_target, fmt::runtime(k_last_sync_failed_line), summary.error());
}

void end_sign_in(const AppHandle& app) {
    // The phase is set inside the locked block and the event goes out after it, so nothing that
    // reacts to the event runs under this lock.
    sign_in_state().with([](SignInState& s) { s.phase = SignInPhase::Idle; });
    emit_auth_changed(app);
}

}  // namespace

Json sign_out_check_json(const SignOutCheck& c) {
    Json out = Json::object();
    out["dictations"] = c.dictations;
    out["unsent"] = c.unsent;
    out["meetings"] = c.meetings;
    out["recording"] = c.recording;
    return out;
}

SignOutCheck sign_out_check(const AppHandle& app, lib::AppState& state) {
    SignOutCheck check;
    state.with_db([&](db::Connection& c) {
        check.dictations = config::query_count(c, k_count_pending).value_or(0);
        check.unsent = config::query_count(c, k_count_unsent).value_or(0);
    });
    if (auto& count = slots::slots().meetings_not_uploaded) check.meetings = count(app);
    check.recording = meeting_live(app);
    return check;
}

Result<Json> sign_out(const AppHandle& app, std::shared_ptr<lib::AppState> state, bool force) {
    log::info(k_log_cmd_target, "{}", k_sign_out_line);
    if (meeting_live(app)) return fail(std::string(k_end_meeting_to_sign_out));

    // Returns nothing on purpose: a failed or timed-out sync does not stop the sign-out, since the
    // check below counts whatever is left.
    last_sync(app, state);

    const SignOutCheck check = sign_out_check(app, *state);
    // With dictations 0, unsent 2 and meetings 0 an unforced call answers the counts and leaves
    // the session and data in place. A forced call has run the same sync but skips the question.
    if (!force && check.loses_work()) {
        log::info(k_log_cmd_target, "{}", k_confirm_line);
        return sign_out_check_json(check);
    }
    // When the wipe fails the sign-in phase stays as it is and no auth change is emitted.
    if (auto forgotten = forget_account_data(app); !forgotten) return fail(forgotten.error());
    end_sign_in(app);
    return Json(nullptr);
}

Result<Json> delete_account(const AppHandle& app, lib::AppState& state) {
    if (meeting_live(app)) return fail(std::string(k_end_meeting_to_delete));
    // Read before anything is wiped, because the request needs the session's token.
    auto token = require_session_token(state);
    if (!token) return fail(token.error());

    api::Request request = api::authorized_request("DELETE", api::api_base_url() + std::string(k_path_account), *token);
    request.headers.push_back({"Content-Type", "application/json"});
    Json body = Json::object();
    body["confirm"] = k_confirm_word;
    request.body = body.dump();
    auto answer = state.http_client.send(request);
    if (!answer) return fail(std::string(k_delete_unreachable));

    const long status = answer->status;
    if (status == 200 || status == 202) {
        if (auto forgotten = forget_account_data(app); !forgotten) return fail(forgotten.error());
        sign_in_state().with([](SignInState& s) { s.phase = SignInPhase::Idle; });
        log::info(k_log_cmd_target, fmt::runtime(k_deleted_line), status);
        emit_auth_changed(app);
        return Json(status == 202 ? "pending" : "deleted");
    }
    log::warn(k_log_cmd_target, fmt::runtime(k_delete_answered_line), status);
    if (status == 401) return fail(std::string(k_delete_session_ended));
    if (status == 429) return fail(std::string(k_delete_too_many));
    // Any other status ends here with the local data untouched. Even a 204 does, as only 200 and
    // 202 count as taken.
    return fail(std::string(k_delete_failed));
}

void register_sign_out_commands() {
    using vesk::shell::Answer;
    lib::register_command("sign_out_check", [](lib::CommandCall& call) {
        return Answer::ok(sign_out_check_json(sign_out_check(call.app(), call.state<lib::AppState>())));
    });
    // Both wait on requests and the last sync, so they run on threads of their own.
    auto on_own_thread = [](lib::CommandCall& call, std::function<Result<Json>()> body) {
        // Taken before the thread starts. The thread resolves or rejects it, and a thread that
        // never started is rejected below, so both outcomes of the start settle the command.
        auto answer = call.defer_answer();
        const bool started = call.app().runtime().spawn_thread([body = std::move(body), answer](std::stop_token) mutable {
            auto result = body();
            if (result) answer.resolve(std::move(*result));
            else answer.reject(result.error());
        });
        if (!started) answer.reject(std::string(call.name()) + ": the runtime has stopped");
        return Answer::ok(nullptr);
    };
    lib::register_command("sign_out", [on_own_thread](lib::CommandCall& call) {
        const bool force = call.boolean("force");
        // Captured by value, with shared ownership of the state, because the body runs after this
        // handler has returned and must not touch the call.
        return on_own_thread(call, [app = call.app(), state = call.shared_state<lib::AppState>(), force] {
            return sign_out(app, state, force);
        });
    });
    lib::register_command("delete_account", [on_own_thread](lib::CommandCall& call) {
        return on_own_thread(call, [app = call.app(), state = call.shared_state<lib::AppState>()] {
            return delete_account(app, *state);
        });
    });
}

}  // namespace vesk_lib::auth
