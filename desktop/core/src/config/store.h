#pragma once
// config.db: opening with its schema and start-up migrations, and the
// recovery procedure that never fails (a corrupt file is moved aside, and
// an in-memory database is the last resort).
//
// Threading: opening runs on the setup thread before the store is shared.
// Afterwards every operation on the connection runs while the caller holds
// the mutex that AppState keeps around the ConfigStore.

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/sqlite.h"
#include "logging.h"
#include "util/result.h"

namespace vesk_lib::config {

inline constexpr std::string_view k_log_target = "vesk_lib::config";
inline constexpr std::string_view k_in_memory_path = ":memory:";

// The open config.db.
struct ConfigStore {
    db::Connection conn;
    // Set by the dictation pipeline once it has told the user that the
    // settings failed to open, so the notice shows once per run.
    std::atomic<bool> notice_shown{false};
    // True only for the in-memory fallback.
    std::atomic<bool> in_memory{false};

    ConfigStore() = default;
    explicit ConfigStore(db::Connection c) : conn(std::move(c)) {}
    ConfigStore(ConfigStore&& other) noexcept
        : conn(std::move(other.conn)), notice_shown(other.notice_shown.load()), in_memory(other.in_memory.load()) {}
    ConfigStore& operator=(ConfigStore&& other) noexcept {
        conn = std::move(other.conn);
        notice_shown = other.notice_shown.load();
        in_memory = other.in_memory.load();
        return *this;
    }
};

// Opens (creating when missing) and migrates config.db; ":memory:" opens a
// private in-memory database. Errors: "Failed to open config DB: {}",
// "Failed to create config table: {}".
Result<ConfigStore> open_app_db(const std::string& path);

// While it lives, the connection's commits do not wait for the disk. In
// write-ahead-log mode a commit is in the log once written, which a kill of
// the process does not undo; the next synced commit or checkpoint takes it
// to the disk, and a power cut before that may lose it but leaves the file
// sound. In any other mode (the in-memory store, a file system without the
// log) commits sync as always. Not for use inside a transaction.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(db::Connection& conn);
    ~UnsyncedCommits();
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    db::Connection& m_conn;
    std::optional<std::int64_t> m_restore;  // the level to put back
};

// True when SQLite reports the file as damaged or as not a database.
bool db_is_corrupt(const std::string& path);

// Renames the file to "<path>.corrupt-<unix seconds>" and answers the new
// path. Its companion files ("-journal", "-wal", "-shm") follow it under the
// new name before anything can open the path afresh; one that can neither be
// moved nor removed fails the call, with the damaged file already moved.
Result<std::string> move_corrupt_db_aside(const std::string& path);

// The recovery procedure shared by both databases. `opener` opens a path
// (or ":memory:"); `mark_fallback` flags a store as the in-memory fallback.
// Never fails: when even the in-memory open fails the process stops.
template <class Store>
Store open_or_recover(const std::string& path, std::string_view store_name,
                      const std::function<Result<Store>(const std::string&)>& opener,
                      const std::function<void(Store&)>& mark_fallback);

ConfigStore open_app_db_or_recover(const std::string& path, std::string_view store_name);

// Stops the process; used when start-up cannot go on at all.
[[noreturn]] void fatal(const std::string& message);

template <class Store>
Store open_or_recover(const std::string& path, std::string_view store_name,
                      const std::function<Result<Store>(const std::string&)>& opener,
                      const std::function<void(Store&)>& mark_fallback) {
    auto first = opener(path);
    if (first) return std::move(*first);
    const std::string e1 = first.error();

    if (!db_is_corrupt(path)) {
        log::error(k_log_target, "[startup] {} database could not be opened ({}); file left untouched", store_name, e1);
    } else if (auto moved = move_corrupt_db_aside(path); !moved) {
        log::error(k_log_target, "[startup] could not move corrupt {} database aside: {}", store_name, moved.error());
    } else {
        log::error(k_log_target, "[startup] {} database is corrupt ({}); kept as {} and starting with a fresh one",
                   store_name, e1, *moved);
        auto fresh = opener(path);
        if (fresh) return std::move(*fresh);
        log::error(k_log_target, "[startup] fresh {} database failed too: {}", store_name, fresh.error());
    }

    log::error(k_log_target, "[startup] running with an empty in-memory {} store; nothing is saved this session",
               store_name);
    auto memory = opener(std::string(k_in_memory_path));
    if (!memory) fatal(fmt::format("in-memory SQLite database could not be opened: {}", memory.error()));
    mark_fallback(*memory);
    return std::move(*memory);
}

}  // namespace vesk_lib::config
