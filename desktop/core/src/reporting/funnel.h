#pragma once
// The first-use funnel: the first dictation that lands in another program
// is counted once, with a coarse bucket of the time since the first launch,
// and reported as the event "first_external_dictation".
//
// install_funnel_sender fills the slot send_funnel_event (slots/slots.h)
// with the sender to the service; without it track_funnel_event only
// writes its log line. The sender takes an event only while the setting
// usage_counts is on and a session exists. The first external dictation is
// marked done before anything is known about sending: with usage counts off
// or signed out it is counted, its event is not sent, and it is never sent
// later (nor logged again).
//
// Threading: stamp_first_launch, first_external_dictation_bucket and
// mark_first_external_dictation run while the caller holds the config.db
// lock. report_first_external_dictation takes that lock itself for the mark
// and lets it go before the hand-over; the mark happens once, so the event
// is handed over once. track_funnel_event is safe from any thread and
// answers at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "db/sqlite.h"
#include "shell/app.h"

namespace vesk_lib::lib {
struct AppState;
}

namespace vesk_lib::funnel {

inline constexpr std::string_view k_log_target = "vesk_lib::funnel";
inline constexpr std::string_view k_first_external_event = "first_external_dictation";
inline constexpr std::string_view k_done_value = "1";
inline constexpr std::string_view k_mark_failed_log = "[fr] could not mark the first external dictation: {}";
inline constexpr std::string_view k_stamp_failed_log = "[fr] could not stamp the first launch: {}";
inline constexpr std::string_view k_events_path = "/events";

// Stores "fr_first_launch_ms" = now_ms once, and only while onboarding has
// not been completed. Caller holds the config.db lock.
void stamp_first_launch(db::Connection& conn, std::int64_t now_ms);

// "lt1m", "lt3m", "lt6m", "lt15m", "lt1h" or "ge1h" for the milliseconds
// since the first launch; a negative time counts as under a minute.
std::string_view time_bucket(std::int64_t elapsed_ms);

// While "fr_first_external_done" is not stored, and only with a readable
// first-launch stamp: the bucket of now minus the stamp. Writes nothing.
// Caller holds the config.db lock.
std::optional<std::string> first_external_dictation_bucket(db::Connection& conn, std::int64_t now_ms);

// The first time only, and only with a readable first-launch stamp: stores
// "fr_first_external_done" and answers the bucket of now minus the stamp.
// Caller holds the config.db lock.
std::optional<std::string> mark_first_external_dictation(db::Connection& conn, std::int64_t now_ms);

// A dictation went into another program: the first time only, marks it done
// and then tracks "first_external_dictation" with its bucket.
void report_first_external_dictation(const vesk::shell::AppHandle& app, lib::AppState& state);

// The compact body {"bucket","event"} (bucket only when given); none while
// usage counts are off, so nothing is sent.
std::optional<std::string> event_body(bool usage_counts, std::string_view event,
                                      const std::optional<std::string>& bucket);

// Fills the slot send_funnel_event with the sender below.
void install_funnel_sender();

}  // namespace vesk_lib::funnel

namespace vesk_lib {

inline constexpr std::string_view k_funnel_event_log = "[fr] event={} bucket={}";

// Logs the event and hands it to send_funnel_event; answers whether a
// sender took it.
bool track_funnel_event(const vesk::shell::AppHandle& app, std::string_view event,
                        const std::optional<std::string>& bucket);

// Hands the event to the sender of the slot; false without one, or when it
// did not take the event.
bool send_funnel_event(const vesk::shell::AppHandle& app, std::string_view event,
                       const std::optional<std::string>& bucket);

// The sender: with usage counts on and a session, starts post_funnel_event
// on the runtime's blocking pool and answers true at once; otherwise false
// and nothing is sent.
bool start_funnel_request(const vesk::shell::AppHandle& app, std::string_view event,
                          const std::optional<std::string>& bucket);

// POST "/events" with the bearer token. A failure is logged and the event
// is lost: it is neither retried nor queued. Blocks for the request.
void post_funnel_event(const api::HttpClient& client, std::string_view token, std::string body);

}  // namespace vesk_lib
