#pragma once
// The diagnostics recorder every subsystem reports its errors to. An event
// goes to the recorder slot (slots::record_diagnostics), which drops it
// while no queue is installed.
//
// Threading: safe from any thread; never fails towards its caller.

#include <cstdint>
#include <string_view>

namespace vesk_lib::diagnostics {

// Queues one event: its kind ("audio", "request", ...), a title, the place
// that reports it, the message, whether the live dictation's and meeting's
// context should be gathered with it, and the time in Unix ms.
void record(std::string_view kind, std::string_view title, std::string_view place, std::string_view message,
            bool with_context, std::int64_t time_ms);

}  // namespace vesk_lib::diagnostics
