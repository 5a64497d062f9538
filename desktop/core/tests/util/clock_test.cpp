#include "util/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace vesk_lib;
using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenTheClockPassesTheirDeadline) {
    auto clock = std::make_shared<clock::ManualClock>(1'000);
    auto previous = clock::install_clock(clock);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock::sleep_for(11s);
        woke = true;
    });
    while (clock->sleepers() == 0) std::this_thread::yield();
    clock->advance(10'999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);
    clock->advance(1ms);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock::now_ms(), 12'000);
    EXPECT_EQ(clock::monotonic_ms(), 11'000);

    // A wall clock set back before 1970 reads as 0; the monotonic clock is untouched.
    clock->set_wall_ms(-5);
    EXPECT_EQ(clock::now_ms(), 0);
    EXPECT_EQ(clock::monotonic_ms(), 11'000);
    clock::install_clock(previous);
}
