/*
 * Turns one report's borrowed text into an event and hands it to the recorder slot.
 */
#include "feedback/diagnostics.h"

#include <string>

#include "slots/slots.h"

namespace vesk_lib::diagnostics {

void record(std::string_view kind, std::string_view title, std::string_view place, std::string_view message,
            bool with_context, std::int64_t time_ms) {
    // The event owns copies of all four texts, so the caller's buffers may go once this returns.
    slots::record_diagnostics(slots::DiagnosticsEvent{std::string(kind), std::string(title), std::string(place),
                                                      std::string(message), with_context, time_ms});
}

}  // namespace vesk_lib::diagnostics
