#include "util/trace.h"

#include <fmt/format.h>

#include "logging.h"
#include "util/clock.h"

namespace vesk_lib::log {

void trace(std::string_view target, std::string_view step) {
    write(target, Level::Info, fmt::format(k_trace_line, step, clock::monotonic_ms()));
}

}  // namespace vesk_lib::log
