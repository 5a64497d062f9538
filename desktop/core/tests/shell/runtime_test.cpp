// The runtime's own threads: a task that waits there leaves the workers
// free, and the shutdown asks it to stop and waits for it.
#include "shell/runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RuntimeOwnThreads, AWaitingTaskHoldsNoWorkerAndTheShutdownStopsIt) {
    vesk::shell::Runtime runtime(1, 1);
    std::promise<void> waiting;
    std::atomic<bool> ended_by_stop{false};
    ASSERT_TRUE(runtime.spawn_thread([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        waiting.set_value();
        never.wait(lock, stop, [] { return false; });
        ended_by_stop = stop.stop_requested();
    }));
    waiting.get_future().wait();

    // The one worker is still free for other tasks.
    std::promise<void> ran;
    runtime.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

    runtime.shutdown();
    EXPECT_TRUE(ended_by_stop.load());
    EXPECT_FALSE(runtime.spawn_thread([](std::stop_token) {}));
}

}  // namespace
