/*
 * Keeps step names in the order they were recorded, repeats included, with one mutex guarding
 * record, steps and clear.
 */
#include "startup/setup_trace.h"

namespace vesk_lib::lib {

void SetupTrace::record(std::string_view step) {
    std::lock_guard lock(m_mutex);
    m_steps.emplace_back(step);
}

std::vector<std::string> SetupTrace::steps() const {
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock.
    return m_steps;
}

void SetupTrace::clear() {
    std::lock_guard lock(m_mutex);
    m_steps.clear();
}

SetupTrace& setup_trace() {
    static SetupTrace trace;
    return trace;
}

}  // namespace vesk_lib::lib
