/*
 * Keeps one process-wide clock behind a mutex and implements its two kinds, one over the standard
 * clocks and one that moves by hand. Readers take a shared pointer from current() and call the
 * clock after the slot's lock is released, so a long sleep does not block install_clock. In the
 * manual clock one mutex guards the times and the sleep records, and one condition variable serves
 * both the sleepers and the tests that wait for a sleep to begin.
 */
#include "util/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk_lib::clock {

std::int64_t SystemClock::now_ns() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : ns;
}

std::int64_t SystemClock::now_ms() {
    // Whole seconds x 1000 plus the sub-second part, as stored everywhere.
    std::int64_t ns = now_ns();
    // For example, 1'234'567'890 ns gives 1 * 1000 + 234 = 1234 ms; the rest is cut off, not
    // rounded.
    return (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

std::int64_t SystemClock::monotonic_ms() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

ManualClock::ManualClock(std::int64_t start_unix_ms) : m_wall_ms(start_unix_ms) {}

std::int64_t ManualClock::now_ms() {
    std::lock_guard lock(m_mutex);
    // Only the reading is clamped: the stored time stays negative, so a later advance counts from
    // the real value.
    return m_wall_ms < 0 ? 0 : m_wall_ms;
}

std::int64_t ManualClock::now_ns() {
    std::lock_guard lock(m_mutex);
    return m_wall_ms < 0 ? 0 : m_wall_ms * 1'000'000;
}

std::int64_t ManualClock::monotonic_ms() {
    std::lock_guard lock(m_mutex);
    return m_mono_ms;
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    // The deadline is on the monotonic time, so set_wall_ms neither ends nor prolongs a sleep.
    const std::int64_t deadline = m_mono_ms + duration.count();
    const auto self = std::this_thread::get_id();
    ++m_sleepers;
    ++m_sleeps_started;
    ++m_sleeps_by[self];
    m_asleep[self] = deadline;
    // Wakes wait_for_sleep_number, which shares this condition variable. The records above come
    // first, so a woken test sees this sleep; a duration of zero is recorded too, though it does
    // not block.
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_mono_ms >= deadline; });
    m_asleep.erase(self);
    --m_sleepers;
}

void ManualClock::advance(std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(m_mutex);
        m_mono_ms += duration.count();
        m_wall_ms += duration.count();
    }
    // Every sleeper has to wake, because each checks its own deadline and one advance may reach
    // several.
    m_cv.notify_all();
}

void ManualClock::set_wall_ms(std::int64_t unix_ms) {
    std::lock_guard lock(m_mutex);
    m_wall_ms = unix_ms;
}

std::uint64_t ManualClock::sleeps_started() {
    std::lock_guard lock(m_mutex);
    return m_sleeps_started;
}

void ManualClock::wait_for_sleep_number(std::uint64_t count) {
    std::unique_lock lock(m_mutex);
    // The comparison is strict: with a count of 3 this returns once the fourth sleep has begun.
    m_cv.wait(lock, [&] { return m_sleeps_started > count; });
}

std::uint64_t ManualClock::sleeps_started_by(std::thread::id thread) {
    std::lock_guard lock(m_mutex);
    const auto it = m_sleeps_by.find(thread);
    return it == m_sleeps_by.end() ? 0 : it->second;
}

bool ManualClock::asleep(std::thread::id thread) {
    std::lock_guard lock(m_mutex);
    return m_asleep.contains(thread);
}

bool ManualClock::waits_for_advance(std::thread::id thread) {
    std::lock_guard lock(m_mutex);
    const auto it = m_asleep.find(thread);
    // After a sleep of 100 ms begun at 0, an advance by 100 makes this false at once, even if the
    // thread has not yet woken to erase its record.
    return it != m_asleep.end() && it->second > m_mono_ms;
}

int ManualClock::sleepers() {
    std::lock_guard lock(m_mutex);
    return m_sleepers;
}

namespace {
// Never destroyed: threads that nothing joins (the upload task, call
// detection) still read the clock while the process ends.
std::shared_ptr<Clock>& slot() {
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}
std::mutex& slot_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
}  // namespace

std::shared_ptr<Clock> install_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(slot_mutex());
    auto previous = slot();
    slot() = std::move(clock);
    return previous;
}

std::shared_ptr<Clock> current() {
    std::lock_guard lock(slot_mutex());
    // The copy keeps the clock alive for its caller even if install_clock replaces it meanwhile.
    return slot();
}

bool on_system_clock() { return dynamic_cast<SystemClock*>(current().get()) != nullptr; }

bool sleep_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
    if (stop.stop_requested()) return false;
    if (on_system_clock()) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        // Ends at the stop request or after the duration; spurious wake-ups
        // wait on.
        stopped.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }
    // With a fixed deadline the steps cannot add up to more than the duration: 600 ms is slept as
    // 250, 250 and 100, and one large advance ends the loop early.
    const std::int64_t deadline = monotonic_ms() + duration.count();
    for (;;) {
        if (stop.stop_requested()) return false;
        const std::int64_t left = deadline - monotonic_ms();
        if (left <= 0) return true;
        sleep_for(std::chrono::milliseconds(std::min(left, k_stop_poll_ms)));
    }
}

}  // namespace vesk_lib::clock
