/*
 * Times the first dictation into another program and sends that one event to the service.
 * stamp_first_launch must have stored its stamp before, or no bucket can be worked out and nothing
 * is marked or sent. From there control runs from the mark in the database through the log line
 * and the sender slot to start_funnel_request, which checks the setting and the session and leaves
 * the POST to a pool thread. The two stored config values are the only memory between runs.
 */
#include "reporting/funnel.h"

#include <charconv>

#include "api/service.h"
#include "app/state.h"
#include "session/session.h"
#include "config/settings.h"
#include "failures/failure_messages.h"
#include "logging.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "slots/slots.h"
#include "util/clock.h"

namespace vesk_lib::funnel {
namespace {

constexpr std::string_view k_app_log_target = "vesk_lib";
constexpr std::string_view k_no_bucket = "-";
constexpr std::string_view k_events_failed_log = "[fr] /events failed: {}";
constexpr std::string_view k_events_answered_log = "[fr] /events answered {}";

// An optional sign, then decimal digits only, within a signed 64-bit value.
std::optional<std::int64_t> parse_stamp(std::string_view text) {
    // from_chars takes a leading minus but no plus, so the plus is removed by hand. A minus right
    // after it is refused, or "+-5" would read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Both checks are needed: "12x" parses as 12 but stops before the end, while
    // 9223372036854775808 is all digits and fails as out of range.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

// Each limit belongs to the next bucket: 59,999 gives "lt1m" and 60,000 gives "lt3m". The tests
// must stay in rising order, since the first match wins.
std::string_view time_bucket(std::int64_t elapsed_ms) {
    if (elapsed_ms < 60'000) return "lt1m";
    if (elapsed_ms < 180'000) return "lt3m";
    if (elapsed_ms < 360'000) return "lt6m";
    if (elapsed_ms < 900'000) return "lt15m";
    if (elapsed_ms < 3'600'000) return "lt1h";
    return "ge1h";
}

void stamp_first_launch(db::Connection& conn, std::int64_t now_ms) {
    // A user who finished onboarding earlier has no first use left to time.
    if (config::load_app_config(conn).onboarding_completed) return;
    // Whatever is stored counts, even text parse_stamp cannot read, so a later launch never moves
    // the stamp.
    if (config::get_value(conn, config::k_key_fr_first_launch_ms)) return;
    if (auto stored = config::set_value(conn, config::k_key_fr_first_launch_ms, std::to_string(now_ms)); !stored)
        log::warn(k_log_target, fmt::runtime(k_stamp_failed_log), stored.error());
}

std::optional<std::string> first_external_dictation_bucket(db::Connection& conn, std::int64_t now_ms) {
    // Only the presence of the value matters here, not its content.
    if (config::get_value(conn, config::k_key_fr_first_external_done)) return std::nullopt;
    const auto stamp_text = config::get_value(conn, config::k_key_fr_first_launch_ms);
    if (!stamp_text) return std::nullopt;
    const auto stamp = parse_stamp(*stamp_text);
    if (!stamp) return std::nullopt;
    // Wrapping subtraction: a stamp far from now must not overflow.
    const auto elapsed = static_cast<std::int64_t>(static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(*stamp));
    // With a stamp of 1,000,000 and now at 1,200,000, elapsed is 200,000 and the bucket "lt6m".
    return std::string(time_bucket(elapsed));
}

std::optional<std::string> mark_first_external_dictation(db::Connection& conn, std::int64_t now_ms) {
    // Worked out before the mark is stored, because afterwards the same call answers nothing.
    auto bucket = first_external_dictation_bucket(conn, now_ms);
    if (!bucket) return std::nullopt;
    // If the write fails, no bucket is answered and so no event goes out; the mark is still
    // absent, so a later dictation can try again.
    if (auto stored = config::set_value(conn, config::k_key_fr_first_external_done, k_done_value); !stored) {
        log::warn(k_log_target, fmt::runtime(k_mark_failed_log), stored.error());
        return std::nullopt;
    }
    return bucket;
}

void report_first_external_dictation(const vesk::shell::AppHandle& app, lib::AppState& state) {
    const std::int64_t now_ms = clock::now_ms();
    // Counted before anything is known about sending: with usage counts off
    // or signed out, the event is not sent, now or later.
    const auto bucket = state.with_db([&](db::Connection& conn) { return mark_first_external_dictation(conn, now_ms); });
    // Kept outside the with_db call above, since start_funnel_request enters with_db itself to
    // read the setting.
    if (bucket) track_funnel_event(app, k_first_external_event, bucket);
}

std::optional<std::string> event_body(bool usage_counts, std::string_view event,
                                      const std::optional<std::string>& bucket) {
    if (!usage_counts) return std::nullopt;
    // Written in byte order of the names, as the service expects.
    Json body = Json::object();
    if (bucket) body["bucket"] = *bucket;
    body["event"] = std::string(event);
    return body.dump();
}

void install_funnel_sender() { slots::slots().send_funnel_event = start_funnel_request; }

}  // namespace vesk_lib::funnel

namespace vesk_lib {

bool track_funnel_event(const vesk::shell::AppHandle& app, std::string_view event,
                        const std::optional<std::string>& bucket) {
    log::info(funnel::k_app_log_target, fmt::runtime(k_funnel_event_log), event,
              bucket ? std::string_view(*bucket) : funnel::k_no_bucket);
    return send_funnel_event(app, event, bucket);
}

bool send_funnel_event(const vesk::shell::AppHandle& app, std::string_view event,
                       const std::optional<std::string>& bucket) {
    const auto& sender = slots::slots().send_funnel_event;
    return sender && sender(app, event, bucket);
}

}  // namespace vesk_lib

namespace vesk_lib {

bool start_funnel_request(const vesk::shell::AppHandle& app, std::string_view event,
                          const std::optional<std::string>& bucket) {
    auto state = app.try_state<lib::AppState>();
    if (!state) return false;
    const bool usage_counts = state->with_db([](db::Connection& conn) { return config::load_app_config(conn).usage_counts; });
    auto body = funnel::event_body(usage_counts, event, bucket);
    if (!body) return false;
    // Asked for last, so no session is looked up while usage counts are off.
    auto token = auth::require_session_token(*state);
    if (!token) return false;
    // The task owns its client, token and body, because it may run after this function has
    // returned and the caller's views are gone.
    app.runtime().spawn_blocking([client = state->http_client, token = std::move(*token), body = std::move(*body)]() mutable {
        post_funnel_event(client, token, std::move(body));
    });
    // True means the request was handed to the pool, not that the service accepted it.
    return true;
}

void post_funnel_event(const api::HttpClient& client, std::string_view token, std::string body) {
    auto request = api::authorized_request("POST", api::api_base_url() + std::string(funnel::k_events_path), token);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    const auto answer = client.send(request);
    if (!answer) {
        log::warn(funnel::k_app_log_target, fmt::runtime(funnel::k_events_failed_log),
                  hotkey::request_error_message(answer.error()));
        return;
    }
    if (!answer->ok()) log::warn(funnel::k_app_log_target, fmt::runtime(funnel::k_events_answered_log), api::status_text(answer->status));
}

}  // namespace vesk_lib
