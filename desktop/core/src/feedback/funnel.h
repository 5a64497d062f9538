#pragma once
// The first-use funnel: the first dictation that lands in another program
// is counted once, with a coarse bucket of the time since the first launch,
// and reported as the event "first_external_dictation".
//
// Sending events to the service belongs to the feedback feature; until it
// exists track_funnel_event writes its log line and hands the event to
// send_funnel_event, which sends nothing.
//
// Threading: stamp_first_launch and mark_first_external_dictation run while the caller holds the
// config.db lock. track_funnel_event is safe from any thread and answers at
// once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "shell/app.h"

namespace vesk_lib::funnel {

inline constexpr std::string_view k_log_target = "vesk_lib::funnel";
inline constexpr std::string_view k_first_external_event = "first_external_dictation";
inline constexpr std::string_view k_done_value = "1";
inline constexpr std::string_view k_mark_failed_log = "[fr] could not mark the first external dictation: {}";
inline constexpr std::string_view k_stamp_failed_log = "[fr] could not stamp the first launch: {}";

// Stores "fr_first_launch_ms" = now_ms once, and only while onboarding has
// not been completed. Caller holds the config.db lock.
void stamp_first_launch(db::Connection& conn, std::int64_t now_ms);

// "lt1m", "lt3m", "lt6m", "lt15m", "lt1h" or "ge1h" for the milliseconds
// since the first launch; a negative time counts as under a minute.
std::string_view time_bucket(std::int64_t elapsed_ms);

// The first time only, and only with a readable first-launch stamp: stores
// "fr_first_external_done" and answers the bucket of now minus the stamp.
// Caller holds the config.db lock.
std::optional<std::string> mark_first_external_dictation(db::Connection& conn, std::int64_t now_ms);

}  // namespace vesk_lib::funnel

namespace vesk_lib {

inline constexpr std::string_view k_funnel_event_log = "[fr] event={} bucket={}";

// Logs the event and hands it to send_funnel_event.
void track_funnel_event(const vesk::shell::AppHandle& app, std::string_view event,
                        const std::optional<std::string>& bucket);

// The request to the service, to be filled by the feedback feature; it
// sends nothing yet.
void send_funnel_event(const vesk::shell::AppHandle& app, std::string_view event,
                       const std::optional<std::string>& bucket);

}  // namespace vesk_lib
