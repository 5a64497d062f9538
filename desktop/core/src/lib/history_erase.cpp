/*
 * Each delete stages its rows under the database lock, takes a generation number and hands it to a
 * detached thread. That thread compares its number with the counter on waking, so in a quick run
 * of deletes the last one's thread does the commit for them all.
 */
#include "lib/history_erase.h"

#include <thread>

#include <fmt/format.h>

#include "config/history.h"
#include "lib/dispatcher.h"
#include "lib/state.h"
#include "logging.h"
#include "util/clock.h"

namespace vesk_lib::lib {

std::atomic<std::uint64_t> HISTORY_DELETE_GENERATION{0};

void erase_after_undo_thread(vesk::shell::AppHandle app, std::uint64_t generation) {
    clock::sleep_for(k_undo_time);
    if (HISTORY_DELETE_GENERATION.load() != generation) return;
    auto& state = app.state<AppState>();
    auto committed = state.with_db([](db::Connection& conn) { return config::commit_staged_deletes(conn); });
    // No caller is left to answer by now, so a failed commit is only logged.
    if (!committed) log::warn(k_history_erase_log_target, fmt::runtime(k_erase_failed_log), committed.error());
}

Result<std::int64_t> delete_history(const vesk::shell::AppHandle& app, std::optional<std::int64_t> id) {
    auto& state = app.state<AppState>();
    auto staged = state.with_db([&](db::Connection& conn) { return config::stage_history_delete(conn, id); });
    if (!staged) return staged;
    // fetch_add answers the old value, hence the + 1: from 4 the counter becomes 5 and this thread
    // waits with 5; another delete makes it 6.
    const std::uint64_t generation = HISTORY_DELETE_GENERATION.fetch_add(1) + 1;
    std::thread(erase_after_undo_thread, app, generation).detach();
    return staged;
}

void register_history_commands() {
    using vesk::shell::Answer;
    register_command("delete_history_entry", [](CommandCall& call) {
        auto staged = delete_history(call.app(), call.integer("id"));
        return staged ? Answer::ok(nullptr) : Answer::error(staged.error());
    });
    register_command("clear_history", [](CommandCall& call) {
        auto staged = delete_history(call.app(), std::nullopt);
        return staged ? Answer::ok(*staged) : Answer::error(staged.error());
    });
}

}  // namespace vesk_lib::lib
