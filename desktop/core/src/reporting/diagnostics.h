#pragma once
// The diagnostics recorder every subsystem reports its errors to. An event
// goes to the recorder slot (slots::record_diagnostics), which drops it
// while no queue is installed.
//
// Threading: safe from any thread; never fails towards its caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk_lib::diagnostics {

// Queues one event: its kind ("audio", "request", ...), a title, the place
// that reports it, the message, whether the live dictation's and meeting's
// context should be gathered with it, and the time in Unix ms.
void record(std::string_view kind, std::string_view title, std::string_view place, std::string_view message,
            bool with_context, std::int64_t time_ms);

// Reports a failed request, given its label ("meetings", ...), its address,
// its HTTP status when an answer came and its duration when known. Only
// reports worth a look are kept: no answer at all, the statuses that say our
// request was malformed (400, 413, 415) and server faults (500 and above);
// the rest are ordinary answers the caller handles. A kept report goes to the
// slot slots::record_request_failure, where the diagnostics queue turns it
// into an event; while that slot is empty the report is dropped.
void record_request_failure(std::string_view label, std::string_view url, std::optional<std::uint16_t> status,
                            std::optional<std::chrono::milliseconds> duration);

// Whether a report with this status is kept (see above).
bool request_failure_kept(std::optional<std::uint16_t> status);

}  // namespace vesk_lib::diagnostics
