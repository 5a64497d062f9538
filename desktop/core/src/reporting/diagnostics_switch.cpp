#include "reporting/diagnostics_switch.h"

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

std::atomic<std::uint64_t>& discards() {
    static std::atomic<std::uint64_t> count{0};
    return count;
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
    const bool on = chosen ? *chosen : config::get_flag(conn, config::k_key_server_diagnostics);
    const Switch now = on ? Switch::On : Switch::Off;
    const Switch before = error_reports_switch().exchange(now);
    // Reporting counts as off before the settings are read, so only a change
    // from that is worth a line.
    if (now != (before == Switch::Unknown ? Switch::Off : before))
        log::info(k_switch_log_target, fmt::runtime(k_error_reports_log), on ? "on" : "off");
    if (on || before == Switch::Off) return;
    // Counted before the queue is emptied: an upload that copied its events
    // earlier then knows they are gone (error_queue_discards).
    discards().fetch_add(1);
    std::function<void()> discard;
    {
        std::lock_guard lock(discarder().mutex);
        discard = discarder().discard;
    }
    if (discard) discard();
}

bool error_reports_on() { return error_reports_switch().load() == Switch::On; }

std::uint64_t error_queue_discards() { return discards().load(); }

void set_error_queue_discarder(std::function<void()> discard) {
    std::lock_guard lock(discarder().mutex);
    discarder().discard = std::move(discard);
}

void reset_error_reports_for_tests() {
    error_reports_switch().store(Switch::Unknown);
    set_error_queue_discarder(nullptr);
}

}  // namespace vesk_lib::diagnostics
