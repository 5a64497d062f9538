#pragma once
// Waits in real time for something another thread or process does in its
// own time: true as soon as the condition holds, false once the limit has
// passed without it.

#include <chrono>
#include <thread>

namespace vesk_test {

template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace vesk_test
