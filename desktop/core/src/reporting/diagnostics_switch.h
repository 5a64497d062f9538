#pragma once
// The process-wide error-report switch: whether diagnostics events may be
// kept and sent. It follows the user's error_reports setting when that is
// set, else the account's server_diagnostics flag.
//
// The event queue belongs to the diagnostics feature, which installs its
// discarder here; when the switch goes off the queue is emptied and saved
// through it, so nothing collected while reports were on is sent later.
//
// Threading: safe from any thread. apply_error_reports_setting runs with the
// config.db lock held by its caller and calls the discarder under it, so the
// discarder must not take that lock.

#include <cstdint>
#include <functional>
#include <string_view>

#include "db/sqlite.h"

namespace vesk_lib::diagnostics {

inline constexpr std::string_view k_switch_log_target = "vesk_lib::diagnostics";
inline constexpr std::string_view k_error_reports_log = "[diagnostics] error reports {}";

// Sets the switch from the stored settings and logs it when it changes
// (it counts as off before the first call). Never fails: unreadable
// settings count as their defaults.
void apply_error_reports_setting(db::Connection& conn);

// False until the first apply_error_reports_setting.
bool error_reports_on();

// How often the switch went off and so emptied the queue. It is raised
// after the switch reads off and before the queue is emptied, so an upload
// that copied events while the switch was on and finds another count when
// the answer comes knows that its events were removed already.
std::uint64_t error_queue_discards();

// Empties and saves the event queue; empty while the feature has none.
void set_error_queue_discarder(std::function<void()> discard);

// Forgets the switch's value and the discarder; for tests.
void reset_error_reports_for_tests();

}  // namespace vesk_lib::diagnostics
