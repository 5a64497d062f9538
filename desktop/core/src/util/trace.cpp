#include "util/trace.h"

#include <fmt/format.h>

#include <chrono>

#include "logging.h"

namespace vesk_lib::log {

void trace(std::string_view target, std::string_view step) {
    // Steps a millisecond apart are what a slow case is made of: the clock is
    // read to the microsecond, not through the clock seam's milliseconds.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(since).count();
    write(target, Level::Info, fmt::format(k_trace_line, step, ms));
}

}  // namespace vesk_lib::log
