#include "util/clock.h"

#include <atomic>
#include <fstream>
#include <stop_token>
#include <string>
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

namespace {

// How many times the calling thread has blocked so far.
long times_blocked() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

}  // namespace

TEST(StoppableSleep, OnTheSystemClockASleepBlocksOnceAndAStopEndsItAtOnce) {
    ASSERT_TRUE(clock::on_system_clock());
    // Long enough that a sleep looking at its stop request every 250 ms
    // would block five times.
    long blocked = -1;
    bool slept = false;
    std::thread([&] {
        const long before = times_blocked();
        slept = clock::sleep_unless_stopped(1100ms, std::stop_token{});
        blocked = times_blocked() - before;
    }).join();
    EXPECT_TRUE(slept);
    EXPECT_GE(blocked, 1);
    EXPECT_LE(blocked, 2);

    // An hour's sleep ends with the stop request; one asked to stop before
    // it begins does not sleep at all.
    std::stop_source stop;
    bool answer = true;
    std::thread sleeper([&] { answer = clock::sleep_unless_stopped(std::chrono::hours(1), stop.get_token()); });
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(answer);
    EXPECT_FALSE(clock::sleep_unless_stopped(std::chrono::hours(1), stop.get_token()));
}

TEST(StoppableSleep, OnATestClockItStepsThroughTheSeam) {
    auto manual = std::make_shared<clock::ManualClock>();
    auto previous = clock::install_clock(manual);
    EXPECT_FALSE(clock::on_system_clock());
    bool slept = false;
    std::thread sleeper([&] { slept = clock::sleep_unless_stopped(600ms, std::stop_token{}); });
    const auto id = sleeper.get_id();
    // Steps of 250, 250 and the 100 left.
    for (std::uint64_t step = 1; step <= 3; ++step) {
        while (manual->sleeps_started_by(id) < step || !manual->waits_for_advance(id)) std::this_thread::yield();
        manual->advance(step < 3 ? 250ms : 100ms);
    }
    sleeper.join();
    EXPECT_TRUE(slept);
    EXPECT_EQ(manual->sleeps_started_by(id), 3u);
    clock::install_clock(previous);
}
