#include "auth/refresher.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/http.h"
#include "api/service.h"
#include "auth/session_store.h"
#include "session/expiry.h"
#include "config/settings.h"
#include "reporting/diagnostics_switch.h"
#include "failures/failure_messages.h"
#include "app/state.h"
#include "logging.h"
#include "meetings/calldetect.h"
#include "meetings/meeting_window.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/thread_entry.h"

namespace vesk_lib::auth {
namespace {

using vesk::shell::AppHandle;

api::Request authorized(std::string method, std::string_view path, const std::string& token) {
    return api::authorized_request(std::move(method), api::api_base_url() + std::string(path), token);
}

std::string_view flag_text(bool on) { return on ? config::k_true_text : config::k_false_text; }

// Sends one request with the session and answers its 2xx response. Every
// other outcome is dealt with here: a failure before an answer and another
// status are logged with the request's own lines, and only a 401 answer
// ends the session (a service that cannot be reached has refused nothing).
std::optional<api::Response> send_with_session(const AppHandle& app, lib::AppState& state, const std::string& token,
                                               api::Request request, std::string_view failed_log,
                                               std::string_view answered_log) {
    auto answer = state.http_client.send(request);
    if (!answer) {
        log::warn(k_log_target, fmt::runtime(failed_log), hotkey::request_error_message(answer.error()));
        return std::nullopt;
    }
    if (answer->status == 401) {
        end_expired_session(app, token);
        return std::nullopt;
    }
    if (!answer->ok()) {
        log::warn(k_log_target, fmt::runtime(answered_log), api::status_text(answer->status));
        return std::nullopt;
    }
    return std::move(*answer);
}

// The member "user" when it is an object.
const Json* user_of(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find("user");
    if (it == answer.end() || !it->is_object()) return nullptr;
    return &*it;
}

// A string member of the user, trimmed; absent when missing, not a string
// or blank.
std::optional<std::string> trimmed_member(const Json* user, const char* key) {
    if (!user) return std::nullopt;
    auto it = user->find(key);
    if (it == user->end() || !it->is_string()) return std::nullopt;
    const auto trimmed = text::trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// "user"."email" when it is a non-empty string, as the service wrote it.
std::optional<std::string> email_of(const Json& answer) {
    const Json* user = user_of(answer);
    if (!user) return std::nullopt;
    auto it = user->find("email");
    if (it == user->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// The stored token is still the one a request was sent with.
bool session_unchanged(lib::AppState& state, const std::string& sent) {
    auto now = require_session_token(state);
    return now && *now == sent;
}

}  // namespace

AccountProfile parse_user_profile(const Json& answer) {
    const Json* user = user_of(answer);
    AccountProfile profile;

    auto first = trimmed_member(user, "first_name");
    auto last = trimmed_member(user, "last_name");
    if (first && last)
        profile.name = *first + " " + *last;
    else if (first)
        profile.name = std::move(first);
    else if (last)
        profile.name = std::move(last);

    profile.plan = trimmed_member(user, "tier");
    if (profile.plan == k_free_plan) {
        std::uint32_t left = k_free_words_per_month;
        auto it = user->find("words_this_month");
        if (it != user->end()) {
            std::optional<std::uint64_t> used;
            if (it->is_number_unsigned())
                used = it->get<std::uint64_t>();
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                used = static_cast<std::uint64_t>(it->get<std::int64_t>());
            if (used) left = *used >= k_free_words_per_month ? 0 : k_free_words_per_month - static_cast<std::uint32_t>(*used);
        }
        profile.words_left = left;
    }
    return profile;
}

void refresh_session(const AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    auto token = require_session_token(state);
    if (!token) return;

    auto answer = send_with_session(app, state, *token, authorized("POST", k_path_auth_refresh, *token),
                                    k_refresh_failed_log, k_refresh_answered_log);
    if (!answer) return;

    Json body;
    try {
        body = Json::parse(answer->body);
    } catch (const Json::exception& e) {  // a number out of range too, not only bad syntax
        log::warn(k_log_target, fmt::runtime(k_refresh_unreadable_log), e.what());
        return;
    }
    if (!body.is_object()) return;
    auto it = body.find("token");
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;

    // Dropped when the user signed out, or in again, while the request ran;
    // the check and the write are one step, so one landing between them
    // drops it too.
    auto stored = store_refreshed_session(app, *token, it->get_ref<const std::string&>());
    if (!stored)
        log::error(k_log_target, fmt::runtime(k_refresh_store_failed_log), stored.error());
    else if (*stored)
        log::info(k_log_target, "{}", k_session_refreshed_log);
}

void refresh_account_info(const AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    auto token = require_session_token(state);
    if (!token) return;

    auto answer = send_with_session(app, state, *token, authorized("GET", k_path_auth_me, *token), k_me_failed_log,
                                    k_me_answered_log);
    if (!answer) return;

    const Json body = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return;
    if (!session_unchanged(state, *token)) return;

    sign_in_state().with([profile = parse_user_profile(body)](SignInState& s) mutable { s.profile = std::move(profile); });

    meeting_window::set_meetings_enabled(app, meetings::calldetect::user_has_meetings_feature(body));

    state.with_db([&](db::Connection& conn) {
        auto written = config::set_value(conn, config::k_key_server_speakers,
                                         flag_text(meetings::calldetect::user_has_feature(body, k_feature_speakers)));
        if (!written) log::warn(k_log_target, fmt::runtime(k_speakers_flag_failed_log), written.error());
    });
    state.with_db([&](db::Connection& conn) {
        auto written = config::set_value(conn, config::k_key_server_diagnostics,
                                         flag_text(meetings::calldetect::user_has_feature(body, k_feature_diagnostics)));
        if (!written) log::warn(k_log_target, fmt::runtime(k_diagnostics_flag_failed_log), written.error());
        diagnostics::apply_error_reports_setting(conn);
    });

    if (auto email = email_of(body)) {
        // Written only while the account asked about is still signed in: a
        // sign-out meanwhile keeps its empty e-mail.
        with_account_of(state, *token, [&](db::Connection& conn, bool same) {
            if (!same) return;
            auto cfg = config::load_app_config(conn);
            if (cfg.groq_api_key == *email) return;
            cfg.groq_api_key = *email;
            (void)config::save_app_config(conn, cfg);
        });
    }

    emit_auth_changed(app);
}

void run_session_refresher(const AppHandle& app, std::stop_token stop) {
    std::uint64_t pass = 0;
    while (!stop.stop_requested()) {
        if (pass % k_passes_per_session_refresh == 0) refresh_session(app);
        ++pass;
        if (stop.stop_requested()) return;
        refresh_account_info(app);
        if (!clock::sleep_unless_stopped(k_refresher_pause, stop)) return;
    }
}

std::jthread start_session_refresher(const AppHandle& app) {
    return std::jthread(
        threads::guarded_entry([app](std::stop_token stop) { run_session_refresher(app, std::move(stop)); }));
}

}  // namespace vesk_lib::auth
