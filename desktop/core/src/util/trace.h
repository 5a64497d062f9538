#pragma once
// One step of a path whose time matters (a release to the typed text),
// logged with the monotonic clock's milliseconds (to the microsecond), the
// clock of std::chrono::steady_clock: a slow case's log lines its steps up against
// each other and against another process's clock on the same machine.

#include <string_view>

namespace vesk_lib::log {

inline constexpr std::string_view k_trace_line = "[trace] {} mono={:.3f}";

void trace(std::string_view target, std::string_view step);

}  // namespace vesk_lib::log
