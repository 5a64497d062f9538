#include "config/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/history.h"
#include "util/clock.h"
#include "util/ulid.h"

namespace vesk_lib::config {
namespace fs = std::filesystem;
namespace {

constexpr int k_busy_timeout_ms = 5000;
// SQLite's number for PRAGMA synchronous = NORMAL.
constexpr std::int64_t k_synchronous_normal = 1;

constexpr const char* k_schema_batch =
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " text TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_created_at ON history(created_at DESC)";

// Run at every start, each alone; a statement that has already taken
// effect fails ("duplicate column name") and changes nothing.
constexpr const char* k_migrations[] = {
    "ALTER TABLE history ADD COLUMN translation_pair TEXT",
    "DELETE FROM config WHERE key = 'preset_mosk_hindi'",
    "ALTER TABLE history ADD COLUMN server_id TEXT",
    "ALTER TABLE history ADD COLUMN source TEXT NOT NULL DEFAULT 'mac'",
    "ALTER TABLE history ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE history ADD COLUMN deleted_at INTEGER",
    "ALTER TABLE history ADD COLUMN pending_sync INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE history ADD COLUMN recording TEXT",
    "ALTER TABLE history ADD COLUMN raw_transcript TEXT",
    "ALTER TABLE history ADD COLUMN lang TEXT",
    "ALTER TABLE history ADD COLUMN duration_ms INTEGER",
    "ALTER TABLE history ADD COLUMN delete_staged_at INTEGER",
    "CREATE TABLE IF NOT EXISTS recording_uploads ("
    " path TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " item_id TEXT NOT NULL,"
    " hint TEXT,"
    " meta TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_try INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS dictation_retries ("
    " path TEXT PRIMARY KEY,"
    " translate TEXT,"
    " duration_ms INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_try INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS history_server_id ON history(server_id)",
    "CREATE INDEX IF NOT EXISTS history_pending ON history(pending_sync)",
    // The live rows newest first, as the history lists them, without walking
    // the deleted rows: those stay for the sync, every row of a "Clear
    // history" among them, and a page with fewer live rows than its limit
    // went through all of them.
    "CREATE INDEX IF NOT EXISTS history_live_created_at ON history(created_at DESC)"
    " WHERE deleted_at IS NULL AND delete_staged_at IS NULL",
    "UPDATE history SET updated_at = created_at WHERE updated_at = 0",
};

constexpr const char* k_rows_without_server_id = "SELECT id FROM history WHERE server_id IS NULL OR server_id = ''";
constexpr const char* k_give_server_id =
    "UPDATE history SET server_id = ?1 WHERE id = ?2 AND (server_id IS NULL OR server_id = '')";

// SQLite's companion files of a database: its rollback journal, its
// write-ahead log and the log's shared-memory index.
constexpr const char* k_companion_suffixes[] = {"-journal", "-wal", "-shm"};

bool is_file_path(const std::string& path) {
    return path != k_in_memory_path && !path.starts_with("file:") && !path.empty();
}

// The settings hold the session token, so the file and SQLite's companion
// files are the user's alone.
void restrict_to_owner(const std::string& path) {
    if (!is_file_path(path)) return;
    auto restrict_one = [](const std::string& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(p.c_str(), 0600);
    };
    restrict_one(path);
    for (const char* suffix : k_companion_suffixes) restrict_one(path + suffix);
}

// A commit to the write-ahead log syncs once, where the rollback journal
// took four syncs; every commit still syncs (FULL) unless its caller asks
// for less (commit_unsynced). A file system that cannot hold the log's
// shared index keeps the rollback journal, which works the same, slower.
void use_write_ahead_log(db::Connection& conn) {
    mode_t previous_mask = ::umask(077);
    (void)conn.execute_batch("PRAGMA journal_mode = WAL");
    ::umask(previous_mask);
    (void)conn.execute_batch("PRAGMA synchronous = FULL");
}

// Every row in one transaction: a commit each took about 2 ms a row, which
// held up the first start after an upgrade by seconds with many rows. A
// failure leaves every row as it was, for the next start.
void give_missing_server_ids(db::Connection& conn) {
    std::vector<std::int64_t> ids;
    {
        auto stmt = conn.prepare(k_rows_without_server_id);
        if (!stmt) return;
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            if (auto id = stmt->get_int64(0)) ids.push_back(*id);
        }
    }
    if (ids.empty() || !conn.execute_batch("BEGIN IMMEDIATE")) return;
    for (auto id : ids) {
        if (!conn.execute(k_give_server_id, ulid::generate(), id)) {
            (void)conn.execute_batch("ROLLBACK");
            return;
        }
    }
    if (!conn.execute_batch("COMMIT")) (void)conn.execute_batch("ROLLBACK");
}

}  // namespace

Result<ConfigStore> open_app_db(const std::string& path) {
    // New files start owner-only; SQLite creates its companion files with
    // the main file's permissions.
    mode_t previous_mask = ::umask(077);
    auto conn = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
    ::umask(previous_mask);
    if (!conn) return fail(fmt::format("Failed to open config DB: {}", conn.error().message));
    (void)conn->set_busy_timeout(k_busy_timeout_ms);
    use_write_ahead_log(*conn);
    if (auto search = define_history_search(*conn); !search) {
        std::string message = search.error().message;
        conn->close();
        return fail(fmt::format("Failed to open config DB: {}", message));
    }

    previous_mask = ::umask(077);
    auto schema = conn->execute_batch(k_schema_batch);
    ::umask(previous_mask);
    if (!schema) {
        std::string message = schema.error().message;
        conn->close();
        return fail(fmt::format("Failed to create config table: {}", message));
    }
    restrict_to_owner(path);

    for (const char* statement : k_migrations) (void)conn->execute_batch(statement);
    give_missing_server_ids(*conn);

    ConfigStore store(std::move(*conn));
    if (auto committed = commit_staged_deletes(store.conn); !committed)
        log::warn(k_log_target, "[history] startup commit of staged deletes failed: {}", committed.error());
    if (auto erased = erase_deleted_rows(store.conn); !erased)
        log::warn(k_log_target, "[history] startup erase of deleted rows failed: {}", erased.error());
    return store;
}

UnsyncedCommits::UnsyncedCommits(db::Connection& conn) : m_conn(conn) {
    std::optional<std::string> mode;
    if (auto stmt = conn.prepare_cached("PRAGMA journal_mode"); stmt)
        if (auto row = stmt->step(); row && *row)
            if (auto text = stmt->get_text(0)) mode = std::move(*text);
    if (mode != "wal") return;
    auto level = query_count(conn, "PRAGMA synchronous");
    if (!level || *level == k_synchronous_normal) return;
    if (conn.execute_batch("PRAGMA synchronous = NORMAL")) m_restore = *level;
}

UnsyncedCommits::~UnsyncedCommits() {
    if (m_restore) (void)m_conn.execute_batch(fmt::format("PRAGMA synchronous = {}", *m_restore));
}

bool db_is_corrupt(const std::string& path) {
    auto conn = db::Connection::open(path, db::OpenMode::ReadOnly);
    auto corrupt = [](const db::Error& e) { return e.primary() == SQLITE_CORRUPT || e.primary() == SQLITE_NOTADB; };
    if (!conn) return corrupt(conn.error());
    if (auto t = conn->set_busy_timeout(0); !t) return corrupt(t.error());
    auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master");
    if (!stmt) return corrupt(stmt.error());
    auto row = stmt->step();
    if (!row) return corrupt(row.error());
    return false;
}

Result<std::string> move_corrupt_db_aside(const std::string& path) {
    std::string target = fmt::format("{}.corrupt-{}", path, clock::now_unix_seconds());
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return fail(ec.message());
    ::chmod(target.c_str(), 0600);  // the damaged copy still holds the session
    // A journal or write-ahead log left beside the fresh file would be taken
    // for its own on the first open. Under the moved name SQLite pairs them
    // with the damaged copy again, which keeps them as evidence.
    for (const char* suffix : k_companion_suffixes) {
        const std::string companion = path + suffix;
        if (!fs::exists(fs::symlink_status(companion, ec))) continue;
        const std::string companion_target = target + suffix;
        std::error_code rename_error;
        fs::rename(companion, companion_target, rename_error);
        if (!rename_error) {
            ::chmod(companion_target.c_str(), 0600);
            continue;
        }
        // Removed, the fresh database is still safe; left in place, it is not.
        std::error_code remove_error;
        fs::remove(companion, remove_error);
        if (remove_error) return fail(fmt::format("{}: {}", companion, rename_error.message()));
    }
    return target;
}

ConfigStore open_app_db_or_recover(const std::string& path, std::string_view store_name) {
    return open_or_recover<ConfigStore>(
        path, store_name, [](const std::string& p) { return open_app_db(p); },
        [](ConfigStore& store) { store.in_memory = true; });
}

void fatal(const std::string& message) {
    log::error(k_log_target, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

}  // namespace vesk_lib::config
