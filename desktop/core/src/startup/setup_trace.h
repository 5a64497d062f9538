#pragma once
// The steps of the start-up, by name, in the order they ran. Always on: a
// step costs one short locked append, and a test (or a support log) can
// read the order the set-up actually took.
//
// Threading: safe from any thread; the set-up writes it on the main thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_lib::lib {

class SetupTrace {
public:
    void record(std::string_view step);
    std::vector<std::string> steps() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_steps;
};

// The process's one recorder.
SetupTrace& setup_trace();

}  // namespace vesk_lib::lib
