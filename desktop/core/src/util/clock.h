#pragma once
// The clock seam. Every part of the application reads wall-clock time, the
// monotonic clock and sleeps through here, so tests can install a
// ManualClock and drive long timers (11 s, 30 s, 30 min) without waiting.
//
// Threading: every function is safe from any thread. install_clock is meant
// for test set-up, before the threads that read the clock start.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace vesk_lib::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time in Unix milliseconds; 0 before 1970.
    virtual std::int64_t now_ms() = 0;
    // Nanoseconds since the Unix epoch, for callers that need sub-millisecond parts.
    virtual std::int64_t now_ns() = 0;
    // Monotonic time in milliseconds from an arbitrary origin.
    virtual std::int64_t monotonic_ms() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() override;
    std::int64_t now_ns() override;
    std::int64_t monotonic_ms() override;
    void sleep_for(std::chrono::milliseconds duration) override;
};

// A clock that only moves when a test advances it. sleep_for blocks until the
// clock has been advanced past the sleeper's deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_unix_ms = 1'700'000'000'000);
    std::int64_t now_ms() override;
    std::int64_t now_ns() override;
    std::int64_t monotonic_ms() override;
    void sleep_for(std::chrono::milliseconds duration) override;

    void advance(std::chrono::milliseconds duration);
    void set_wall_ms(std::int64_t unix_ms);  // moves wall time only, as a user changing the clock would
    // Number of threads currently blocked in sleep_for; lets a test wait
    // until a worker has reached its sleep before advancing.
    int sleepers();
    // How many sleeps have begun so far; lets a test step a polling loop one sleep at a time.
    std::uint64_t sleeps_started();
    // Waits until more than `count` sleeps have begun and all of them are blocked.
    void wait_for_sleep_number(std::uint64_t count);
    // The same for one thread, when other threads of the process sleep on
    // this clock too: how many sleeps it began, and whether it sleeps now.
    std::uint64_t sleeps_started_by(std::thread::id thread);
    bool asleep(std::thread::id thread);
    // Whether the thread sleeps until a later advance: asleep, and its
    // deadline not yet reached. Right after an advance that reached it the
    // thread is still asleep but no longer waiting, until it sleeps again;
    // a test that steps the clock only while the thread under test waits
    // never runs the clock ahead of that thread.
    bool waits_for_advance(std::thread::id thread);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::int64_t m_wall_ms;
    std::int64_t m_mono_ms = 0;
    int m_sleepers = 0;
    std::uint64_t m_sleeps_started = 0;
    std::map<std::thread::id, std::uint64_t> m_sleeps_by;
    std::map<std::thread::id, std::int64_t> m_asleep;  // each sleeper's deadline
};

// Replaces the process clock; returns the previous one.
std::shared_ptr<Clock> install_clock(std::shared_ptr<Clock> clock);
std::shared_ptr<Clock> current();

inline std::int64_t now_ms() { return current()->now_ms(); }
inline std::int64_t now_ns() { return current()->now_ns(); }
inline std::int64_t monotonic_ms() { return current()->monotonic_ms(); }
inline void sleep_for(std::chrono::milliseconds d) { current()->sleep_for(d); }

// Whole seconds since the Unix epoch, 0 before 1970.
inline std::int64_t now_unix_seconds() { return now_ms() / 1000; }

// Whether the process runs on the system clock. Waits may then block on the
// platform's own timers and wake-ups; on any other clock (a test's) they
// step through the seam.
bool on_system_clock();

// How often a stoppable sleep on a test's clock looks at its stop request.
inline constexpr std::int64_t k_stop_poll_ms = 250;

// Sleeps until the duration has passed; false, early, once a stop is
// requested. On the system clock it is one wait that the stop request ends
// at once, so an idle worker does not wake in between; on a test's clock it
// sleeps through the seam in steps of at most k_stop_poll_ms.
bool sleep_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop);

}  // namespace vesk_lib::clock
