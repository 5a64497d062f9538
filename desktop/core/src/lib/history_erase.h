#pragma once
// Deleting history that can be undone for a while: a delete only stages the
// rows; 11 s after the latest delete its own erase thread turns every staged
// row into a real deletion. An earlier thread sees that a later delete moved
// HISTORY_DELETE_GENERATION on and does nothing.
//
// Threading: delete_history runs on any thread that does not hold the
// config.db lock (the commands run it on the main thread); it takes the lock
// for the staging only. erase_after_undo_thread is the body of a detached
// thread that sleeps through the clock seam and takes the lock only for the
// commit. The counter is sequentially consistent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_history_erase_log_target = "vesk_lib";
inline constexpr std::string_view k_erase_failed_log = "[history] erase after the undo time failed: {}";
// How long a delete can be undone, counted from the latest delete.
inline constexpr std::chrono::seconds k_undo_time{11};

// Raised by every successful staging; starts at 0.
extern std::atomic<std::uint64_t> HISTORY_DELETE_GENERATION;

// Sleeps the undo time; commits the staged rows unless a later delete moved
// the counter on from `generation`.
void erase_after_undo_thread(vesk::shell::AppHandle app, std::uint64_t generation);

// Stages one row (or every live row without an id), then raises the counter
// and starts the erase thread. Answers the rows staged; on a failed staging
// the store's error, and neither the counter nor a thread is touched.
Result<std::int64_t> delete_history(const vesk::shell::AppHandle& app, std::optional<std::int64_t> id);

// Attaches "delete_history_entry" (answers null) and "clear_history"
// (answers the rows staged).
void register_history_commands();

}  // namespace vesk_lib::lib
