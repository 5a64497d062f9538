#pragma once
// Deleting history that can be undone for a while: a delete only stages the
// rows; 11 s after the latest delete its own erase thread turns every staged
// row into a real deletion. An earlier thread sees that a later delete moved
// HISTORY_DELETE_GENERATION on and does nothing.
//
// The counter is raised in the same config.db lock hold as the staging, and
// the erase thread reads it in the hold in which it commits. So a thread
// never commits rows that a newer delete staged: either that delete's hold
// came first and the thread sees the new value, or the thread's commit came
// first and the newer rows did not exist yet.
//
// Threading: delete_history runs on any thread that does not hold the
// config.db lock (the commands run it on the main thread). The erase thread
// is detached; it sleeps through the clock seam, never under the lock. The
// counter is sequentially consistent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// register_history_commands, which attaches delete_history's two commands
// with the other history commands.
#include "commands/history_commands.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_history_erase_log_target = "vesk_lib";
inline constexpr std::string_view k_erase_failed_log = "[history] erase after the undo time failed: {}";
inline constexpr std::string_view k_erase_thread_failed_log =
    "[history] the erase thread could not be started: {}; the rows become final at the next delete or start";
// How long a delete can be undone, counted from the latest delete.
inline constexpr std::chrono::seconds k_undo_time{11};

// Raised by every successful staging; starts at 0.
extern std::atomic<std::uint64_t> HISTORY_DELETE_GENERATION;

// Sleeps the undo time; commits the staged rows unless a later delete moved
// the counter on from `generation`.
void erase_after_undo_thread(vesk::shell::AppHandle app, std::uint64_t generation);

// Stages one row (or every live row without an id) and raises the counter,
// then starts the erase thread. Answers the rows staged; on a failed staging
// the store's error, and neither the counter nor a thread is touched.
Result<std::int64_t> delete_history(const vesk::shell::AppHandle& app, std::optional<std::int64_t> id);

}  // namespace vesk_lib::lib
