/*
 * Keeps the process-wide on/off state of error reporting in an atomic that other threads read
 * without a lock, and runs a registered callback when a settings read turns it off.
 */
#include "feedback/diagnostics_switch.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "config/settings.h"
#include "logging.h"

namespace vesk_lib::diagnostics {
namespace {

// Unknown until the settings were first read, so a first "off" still empties
// a queue that was filled before.
enum class Switch : int { Unknown, On, Off };

std::atomic<Switch>& error_reports_switch() {
    static std::atomic<Switch> value{Switch::Unknown};
    return value;
}

struct Discarder {
    std::mutex mutex;
    std::function<void()> discard;
};

Discarder& discarder() {
    static Discarder d;
    return d;
}

}  // namespace

void apply_error_reports_setting(db::Connection& conn) {
    const auto chosen = config::load_app_config(conn).error_reports;
    // An explicit choice wins even when false; the older flag counts only when no choice is
    // stored.
    const bool on = chosen ? *chosen : config::get_flag(conn, config::k_key_server_diagnostics);
    // Stored before the discard below: record_event checks the switch again under the queue lock,
    // so no event slips in after the emptying.
    const Switch before = error_reports_switch().exchange(on ? Switch::On : Switch::Off);
    log::info(k_switch_log_target, fmt::runtime(k_error_reports_log), on ? "on" : "off");
    if (on || before == Switch::Off) return;
    std::function<void()> discard;
    {
        std::lock_guard lock(discarder().mutex);
        // Copied so that the callback, which takes the queue lock, runs without this mutex held.
        discard = discarder().discard;
    }
    if (discard) discard();
}

// Unknown counts as off, so nothing is recorded before the first settings read.
bool error_reports_on() { return error_reports_switch().load() == Switch::On; }

void set_error_queue_discarder(std::function<void()> discard) {
    std::lock_guard lock(discarder().mutex);
    discarder().discard = std::move(discard);
}

void reset_error_reports_for_tests() {
    error_reports_switch().store(Switch::Unknown);
    set_error_queue_discarder(nullptr);
}

}  // namespace vesk_lib::diagnostics
