/*
 * Passes each report on to slots, copying the texts into owned strings so that the caller's views
 * need to stay valid only for the call.
 */
#include "reporting/diagnostics.h"

#include <string>

#include "slots/slots.h"

namespace vesk_lib::diagnostics {

void record(std::string_view kind, std::string_view title, std::string_view place, std::string_view message,
            bool with_context, std::int64_t time_ms) {
    slots::record_diagnostics(slots::DiagnosticsEvent{std::string(kind), std::string(title), std::string(place),
                                                      std::string(message), with_context, time_ms});
}

bool request_failure_kept(std::optional<std::uint16_t> status) { return slots::request_failure_kept(status); }

void record_request_failure(std::string_view label, std::string_view url, std::optional<std::uint16_t> status,
                            std::optional<std::chrono::milliseconds> duration) {
    // Handed over whatever its status: this function does not ask request_failure_kept first, and
    // a missing status or duration is passed on as missing.
    slots::record_request_failure(slots::RequestFailure{std::string(label), std::string(url), status, duration});
}

}  // namespace vesk_lib::diagnostics
