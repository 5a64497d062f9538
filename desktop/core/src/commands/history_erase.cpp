/*
 * Stages a history delete under the config.db lock and hands the generation raised with it to a
 * detached thread, which commits the staged rows after the undo time only while the counter still
 * holds that number.
 */
#include "commands/history_erase.h"

#include <system_error>

#include <fmt/format.h>

#include "config/history.h"
#include "app/state.h"
#include "logging.h"
#include "util/clock.h"
#include "util/detached_thread.h"

namespace vesk_lib::lib {

std::atomic<std::uint64_t> HISTORY_DELETE_GENERATION{0};

void erase_after_undo_thread(vesk::shell::AppHandle app, std::uint64_t generation) {
    clock::sleep_for(k_undo_time);
    auto state = app.try_state<AppState>();
    // The application state can be gone once the sleep is over; nothing is committed then.
    if (!state) return;
    auto committed = state->with_db([generation](db::Connection& conn) -> Status {
        // A newer delete has committed these rows already and its own
        // thread covers what it staged.
        if (HISTORY_DELETE_GENERATION.load() != generation) return {};
        return config::commit_staged_deletes(conn);
    });
    if (!committed) log::warn(k_history_erase_log_target, fmt::runtime(k_erase_failed_log), committed.error());
}

Result<std::int64_t> delete_history(const vesk::shell::AppHandle& app, std::optional<std::int64_t> id) {
    auto& state = app.state<AppState>();
    std::uint64_t generation = 0;
    auto staged = state.with_db([&](db::Connection& conn) {
        auto rows = config::stage_history_delete(conn, id);
        // fetch_add answers the old value, so the first delete gets 1; a second one within 11 s
        // gets 2, and the first thread then finds 2 instead of 1 and leaves.
        if (rows) generation = HISTORY_DELETE_GENERATION.fetch_add(1) + 1;
        return rows;
    });
    if (!staged) return staged;
    threads::spawn_detached([app, generation]() mutable { erase_after_undo_thread(std::move(app), generation); },
                            [](const std::system_error& e) {
                                log::warn(k_history_erase_log_target, fmt::runtime(k_erase_thread_failed_log), e.what());
                            });
    return staged;
}

}  // namespace vesk_lib::lib
