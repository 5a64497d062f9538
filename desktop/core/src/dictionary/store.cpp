/*
 * Keeps pairs of spoken and corrected text in one SQLite table, learns pairs from the user's edits
 * and hands the active ones out as rules. Opening comes first: it brings the table to its current
 * shape inside one transaction, notes the rows whose text cannot be read, and drops stale
 * candidates. A learned pair starts as a candidate, becomes a shadow after enough sightings on
 * enough days, and is quarantined when an edit reverses it; a pair entered by hand is active at
 * once. The pair key ties these paths together, since lookups, merging and counting go by it. The
 * store object carries the connection, the unreadable ids and the flags that other calls check.
 */
#include "dictionary/store.h"

#include <sqlite3.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/store.h"
#include "logging.h"
#include "util/unicode_class.h"

namespace vesk_lib::dictionary::store {
namespace {

constexpr int k_busy_ms = 5000;
// Used from just before BEGIN IMMEDIATE until the open has finished, so a start waits up to a
// minute for another connection's write lock instead of failing after five seconds.
constexpr int k_migration_busy_ms = 60000;
// active_rules waits at most this long for a lock and then fails, so a locked file holds a
// dictation up only briefly.
constexpr int k_rules_busy_ms = 1000;
constexpr int k_stale_days = 90;
// Both limits must be met before a candidate becomes a shadow: three sightings, spread over at
// least two different days.
constexpr std::int64_t k_promote_sightings = 3;
constexpr std::int64_t k_promote_days = 2;
// The user_version written once erase_old_text has succeeded; the migration itself stops at 3.
constexpr std::int64_t k_erased_version = 4;
// Stands between the two halves of a pair key, so that "ab" with "c" and "a" with "bc" give
// different keys.
constexpr char k_separator = '\x1f';

std::string db_text(const db::Error& e) { return e.message; }

// A text column must hold valid UTF-8 text; anything else is a read error.
db::DbResult<std::string> read_text(const db::Statement& stmt, int column) {
    auto v = stmt.get_text(column);
    if (v && !text::is_valid_utf8(*v))
        return db::db_fail(SQLITE_MISMATCH, fmt::format("Invalid UTF-8 text in column {}", column));
    return v;
}

// SQLite integers have 64 bits, so a stored value or a sum can exceed the 32-bit fields of an
// entry; that is reported as an error, not truncated.
db::DbResult<std::int32_t> read_i32(const db::Statement& stmt, int column) {
    auto v = stmt.get_int64(column);
    if (!v) return std::unexpected(v.error());
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return db::db_fail(SQLITE_RANGE, fmt::format("Integer out of range in column {}", column));
    return static_cast<std::int32_t>(*v);
}

// After some errors SQLite has already rolled back and autocommit is on again; a second ROLLBACK
// would then only fail.
void rollback_if_open(db::Connection& conn) {
    if (sqlite3_get_autocommit(conn.raw()) == 0) (void)conn.execute_batch("ROLLBACK");
}

// A condition the migration adds to its statements so that they leave unreadable rows alone. Ids 3
// and 7 give "id NOT IN (3,7)"; with no ids it becomes "id NOT IN ()", which SQLite accepts and
// finds true for every row.
std::string readability_clause(const std::vector<std::int64_t>& ids) {
    return fmt::format("id NOT IN ({})", fmt::join(ids, ","));
}

// The user_version lives in the file header and is 0 in a new file, so a new dictionary runs
// through the same version steps as an old one.
db::DbResult<std::int64_t> read_version(db::Connection& conn) {
    auto stmt = conn.prepare_cached("PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return db::db_fail(SQLITE_DONE, std::string(db::k_no_rows));
    return stmt->get_int64(0);
}

// A row of the pair columns; `learned` is read only where the query asks for it.
struct PairRow {
    std::int64_t id = 0;
    std::string spoken;
    std::string corrected;
    // Empty when the column was not asked for and also when it holds NULL; legacy_cleanup treats
    // both as not learned.
    std::optional<std::int64_t> learned;
};

// Every row a query of (id, spoken, corrected[, auto_learned]) finds, read
// whole before the caller changes the table; the first unreadable value stops it.
Result<std::vector<PairRow>> read_pair_rows(DictionaryStore& store, const std::string& sql, bool with_learned) {
    // The SQL text must select its columns in exactly this order, because they are read by
    // position.
    auto stmt = store.conn.prepare(sql);
    if (!stmt) return fail(db_text(stmt.error()));
    std::vector<PairRow> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(db_text(row.error()));
        if (!*row) break;
        auto id = stmt->get_int64(0);
        auto spoken = read_text(*stmt, 1);
        auto corrected = read_text(*stmt, 2);
        if (auto e = db::first_error(id, spoken, corrected)) return fail(e->message);
        PairRow r{.id = *id, .spoken = std::move(*spoken), .corrected = std::move(*corrected)};
        if (with_learned) {
            auto learned = stmt->get_opt_int64(3);
            if (auto e = db::first_error(learned)) return fail(e->message);
            r.learned = *learned;
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// Deletes learned rows that fail today's plausibility test. It needs the auto_learned column, so
// migrate runs it before dropping that column. Rows marked 0 or NULL are kept whatever their text.
Status legacy_cleanup(DictionaryStore& store, const std::string& readable) {
    auto rows = read_pair_rows(store, "SELECT id, spoken, corrected, auto_learned FROM dictionary WHERE " + readable, true);
    if (!rows) return fail(rows.error());
    std::vector<std::int64_t> doomed;
    for (const auto& r : *rows)
        if (r.learned.value_or(0) != 0 && !tracker::is_plausible_correction(r.spoken, r.corrected)) doomed.push_back(r.id);
    for (auto id : doomed)
        if (auto r = store.conn.execute("DELETE FROM dictionary WHERE id = ?1", id); !r) return fail(db_text(r.error()));
    if (!doomed.empty()) log::info(k_log_target, "[dictionary] removed {} bad auto-learned rule(s)", doomed.size());
    return {};
}

// Keys are computed here and not in SQL because they depend on tracker::normalize_word. Unreadable
// rows keep a NULL key. found tells migrate whether keys were added, since new keys are what can
// reveal duplicates.
Status backfill_keys(DictionaryStore& store, const std::string& readable, bool& found) {
    auto rows = read_pair_rows(store, "SELECT id, spoken, corrected FROM dictionary WHERE pair_key IS NULL AND " + readable, false);
    if (!rows) return fail(rows.error());
    std::vector<std::pair<std::int64_t, std::string>> keys;
    for (const auto& r : *rows) keys.emplace_back(r.id, pair_key(r.spoken, r.corrected));
    for (auto& [id, key] : keys)
        if (auto r = store.conn.execute("UPDATE dictionary SET pair_key = ?2 WHERE id = ?1", id, key); !r)
            return fail(db_text(r.error()));
    found = !keys.empty();
    return {};
}

// Runs at every open. Most steps look at which columns exist instead of at the version, so a table
// that already has its current shape passes through almost unchanged. The caller must hold the
// transaction: a failure part-way relies on its rollback to undo the earlier steps.
Status migrate(DictionaryStore& store, std::int64_t version, const std::string& today, const std::string& readable) {
    auto& conn = store.conn;
    auto run = [&](const std::string& sql) -> Status {
        if (auto r = conn.execute_batch(sql); !r) return fail(db_text(r.error()));
        return {};
    };
    auto has_auto = column_exists(store, "auto_learned");
    if (!has_auto) return fail(has_auto.error());
    if (version < 1 && *has_auto)
        if (auto r = legacy_cleanup(store, readable); !r) return r;

    // Also true when the state columns exist but auto_learned is still there, so the counts are
    // moved in that case as well.
    bool added = *has_auto;
    // The defaults turn each existing row into a learned candidate; the UPDATE after the loop then
    // corrects the manual ones. SQLite requires a non-NULL default when it adds a NOT NULL column.
    const std::pair<const char*, const char*> state_columns[] = {
        {"state", "TEXT NOT NULL DEFAULT 'candidate'"},
        {"source", "TEXT NOT NULL DEFAULT 'learned'"},
        {"sightings", "INTEGER NOT NULL DEFAULT 0"},
    };
    for (auto [name, declaration] : state_columns) {
        auto exists = column_exists(store, name);
        if (!exists) return fail(exists.error());
        if (*exists) continue;
        if (auto r = run(fmt::format("ALTER TABLE dictionary ADD COLUMN {} {}", name, declaration)); !r) return r;
        added = true;
    }
    // Has to come before the next UPDATE, which tells manual rows by their active state, and
    // before the column is dropped. A row whose auto_learned is NULL does not match and stays a
    // learned candidate.
    if (*has_auto)
        if (auto r = run("UPDATE dictionary SET state = 'active', source = 'manual'\n    WHERE auto_learned = 0 AND " +
                         readable + ";");
            !r)
            return r;
    // Rows that are not active keep their uses as sightings: count 5 becomes sightings 5 and count
    // 0. An active row with count 5 keeps it, so the sum shown by list_entries stays the same for
    // both.
    if (added)
        if (auto r = run("UPDATE dictionary SET sightings = COALESCE(count, 0), count = 0\n    WHERE state != 'active' AND " +
                         readable + ";");
            !r)
            return r;
    // From here on source alone says whether a row was learned. With the column gone, the steps
    // that depend on it are skipped at the next open.
    if (*has_auto)
        if (auto r = run("ALTER TABLE dictionary DROP COLUMN auto_learned"); !r) return r;
    if (version < 2)
        if (auto r = run("DROP TABLE IF EXISTS transcription_history"); !r) return r;

    auto seen_days = column_exists(store, "seen_days");
    if (!seen_days) return fail(seen_days.error());
    // Learned rows from before this column start with one seen day, so they still need a sighting
    // on another day for promotion. Manual rows stay at 0.
    if (!*seen_days) {
        if (auto r = run("ALTER TABLE dictionary ADD COLUMN seen_days INTEGER NOT NULL DEFAULT 0"); !r) return r;
        if (auto r = conn.execute("UPDATE dictionary SET seen_days = 1 WHERE source = ?1 AND " + readable, k_source_learned); !r)
            return fail(db_text(r.error()));
    }
    auto last_seen = column_exists(store, "last_seen_day");
    if (!last_seen) return fail(last_seen.error());
    // Learned rows count as last seen today. Pruning therefore starts its 90 days now, and another
    // sighting today does not raise seen_days. A NULL would never be pruned, because comparing it
    // with a date is not true.
    if (!*last_seen) {
        if (auto r = run("ALTER TABLE dictionary ADD COLUMN last_seen_day TEXT"); !r) return r;
        if (auto r = conn.execute("UPDATE dictionary SET last_seen_day = ?1 WHERE source = ?2 AND " + readable, today,
                                  k_source_learned);
            !r)
            return fail(db_text(r.error()));
    }
    if (version < 3)
        if (auto r = run("PRAGMA user_version = 3"); !r) return r;

    auto has_key = column_exists(store, "pair_key");
    if (!has_key) return fail(has_key.error());
    if (!*has_key)
        if (auto r = run("ALTER TABLE dictionary ADD COLUMN pair_key TEXT"); !r) return r;
    // The index needs the column, hence its place after the ALTER. Lookups, merging and the NOT
    // EXISTS tests all search by this key.
    if (auto r = run("CREATE INDEX IF NOT EXISTS idx_dictionary_pair ON dictionary(pair_key)"); !r) return r;

    bool backfilled = false;
    if (auto r = backfill_keys(store, readable, backfilled); !r) return r;
    // Merging relies on state, source, sightings, seen_days and last_seen_day, so it can run only
    // after all columns are in place.
    if (backfilled) return merge_duplicate_pairs(store);
    return {};
}

// The order matters: the connection and day first, then one write transaction for table creation,
// scan, migration and pruning, then the erasing, which cannot run inside a transaction. A failure
// before or at the commit closes the attempt with an error; a failed erase is only logged.
Result<DictionaryStore> open_steps(const std::string& path) {
    auto opened = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
    if (!opened) return fail(fmt::format("Failed to open dictionary DB: {}", opened.error().message));
    DictionaryStore store;
    store.conn = std::move(*opened);
    auto& conn = store.conn;
    if (auto r = conn.set_busy_timeout(k_busy_ms); !r)
        return fail(fmt::format("Failed to open dictionary DB: {}", r.error().message));
    (void)conn.execute_batch("PRAGMA secure_delete = ON");
    auto today = today_local(store);
    if (!today) return fail(today.error());
    // The wait is raised before BEGIN IMMEDIATE, the statement that may have to wait for another
    // connection's migration.
    if (auto r = conn.set_busy_timeout(k_migration_busy_ms); !r)
        return fail(fmt::format("Failed to open dictionary DB: {}", r.error().message));
    // Takes the write lock at once instead of at the first write. Otherwise another connection
    // could change the table between a column check and the ALTER that follows from it.
    if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r)
        return fail(fmt::format("Dictionary is locked or cannot be written: {}", r.error().message));

    // Everything up to the commit is undone on failure, so a failed migration
    // leaves the file as it was.
    auto in_transaction = [&]() -> Result<std::int64_t> {
        // Creates the oldest shape of the table, with auto_learned and without state or key, and
        // only if there is none. migrate then turns a new table into the current shape along the
        // same path as an old one.
        if (auto r = conn.execute_batch(
                "CREATE TABLE IF NOT EXISTS dictionary (\n"
                "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                "    spoken TEXT NOT NULL,\n"
                "    corrected TEXT NOT NULL,\n"
                "    count INTEGER DEFAULT 1,\n"
                "    auto_learned BOOLEAN DEFAULT 0,\n"
                "    last_used TEXT DEFAULT (datetime('now'))\n"
                ");\n"
                "CREATE INDEX IF NOT EXISTS idx_dictionary_spoken ON dictionary(spoken);");
            !r)
            return fail(fmt::format("Failed to create tables: {}", r.error().message));
        auto version = read_version(conn);
        if (!version) return fail(fmt::format("Dictionary version: {}", version.error().message));

        // Finds the rows that later statements must step around. It runs before the migration
        // because every changing step there uses the resulting condition.
        auto scan = conn.prepare("SELECT id, spoken, corrected FROM dictionary");
        if (!scan) return fail(db_text(scan.error()));
        for (;;) {
            auto row = scan->step();
            if (!row) return fail(db_text(row.error()));
            if (!*row) break;
            // One unreadable text is enough to set the row aside. Its id must still be readable,
            // as that is the only handle left on it; otherwise the open fails.
            if (read_text(*scan, 1) && read_text(*scan, 2)) continue;
            auto id = scan->get_int64(0);
            if (!id) return fail(db_text(id.error()));
            store.unreadable_ids.push_back(*id);
        }
        // Lets go of the scanning statement before the migration alters the table it reads.
        scan = {};
        const std::string readable = readability_clause(store.unreadable_ids);
        if (auto r = migrate(store, *version, *today, readable); !r)
            return fail(fmt::format("Dictionary migration failed: {}", r.error()));
        // Pruning compares state, source and last_seen_day, so it has to follow the migration that
        // adds them.
        if (auto r = prune_stale_candidates(store, *today, readable); !r) return fail(r.error());
        // The version found before the migration, not the one it wrote. Any file below 4 is
        // therefore still due for erasing after the commit.
        return *version;
    };
    auto version = in_transaction();
    if (!version) {
        rollback_if_open(conn);
        return fail(version.error());
    }
    // A COMMIT that fails, for example because the file is busy, can leave the transaction open,
    // so it is rolled back explicitly.
    if (auto r = conn.execute_batch("COMMIT"); !r) {
        rollback_if_open(conn);
        return fail(fmt::format("Dictionary migration failed: {}", r.error().message));
    }
    // A failure does not stop the open: the version stays below 4, which makes the next open try
    // again.
    if (*version < k_erased_version)
        if (auto r = erase_old_text(store); !r)
            log::error(k_log_target,
                       "[dictionary] old dictated text could not be removed from the file, retrying at the next start: {}",
                       r.error());
    if (!store.unreadable_ids.empty()) {
        log::error(k_log_target, "[dictionary] {} row(s) cannot be read and are skipped, they stay in the file (ids {})",
                   store.unreadable_ids.size(), fmt::format("[{}]", fmt::join(store.unreadable_ids, ", ")));
        // Holds the number of rows set aside for whoever reads the store later; it stays untouched
        // when all rows could be read.
        store.skipped_rows.exchange(store.unreadable_ids.size());
    }
    if (auto r = conn.set_busy_timeout(k_busy_ms); !r)
        return fail(fmt::format("Failed to open dictionary DB: {}", r.error().message));
    return store;
}

// Knows only the rows found unreadable at open. A row damaged later is not in the list, so
// active_rules reports it as an error instead of skipping it.
bool is_unreadable(const DictionaryStore& store, std::int64_t id) {
    return std::find(store.unreadable_ids.begin(), store.unreadable_ids.end(), id) != store.unreadable_ids.end();
}

}  // namespace

// Default-constructs the members and leaves the transfer to the assignment, so the list of members
// to carry over exists once.
DictionaryStore::DictionaryStore(DictionaryStore&& other) noexcept { *this = std::move(other); }

// Written by hand because atomics cannot be moved; each flag is loaded and stored on its own. The
// move as a whole is not atomic, so no other thread may use either store meanwhile. A new member
// must be added here or it is lost when open_steps returns its store through a Result.
DictionaryStore& DictionaryStore::operator=(DictionaryStore&& other) noexcept {
    conn = std::move(other.conn);
    unreadable_ids = std::move(other.unreadable_ids);
    unavailable = other.unavailable.load();
    unavailable_notice_given = other.unavailable_notice_given.load();
    read_failure = other.read_failure.load();
    skipped_rows = other.skipped_rows.load();
    return *this;
}

// Pairs whose normalised words agree share one key, so spelling variants count as the same pair.
// If normalising leaves "teh" and "the" as they are, the key is "~teh", the separator, "the", and
// the reversed pair has a different key. When a half becomes empty or both become equal, the raw
// texts are used instead, and the "=" prefix keeps such keys apart from normalised ones.
std::string pair_key(std::string_view spoken, std::string_view corrected) {
    const auto s = tracker::normalize_word(spoken);
    const auto c = tracker::normalize_word(corrected);
    if (!s.empty() && !c.empty() && s != c) return fmt::format("~{}{}{}", s, k_separator, c);
    return fmt::format("={}{}{}", spoken, k_separator, corrected);
}

Result<DictionaryStore> open_dictionary(const std::string& path) { return open_steps(path); }

// The last function marks a store as unavailable. Learning, adding, deleting and importing check
// that flag and refuse with an error, so nothing the user enters is accepted into such a store.
DictionaryStore open_dictionary_db_or_recover(const std::string& path) {
    return config::open_or_recover<DictionaryStore>(
        path, "dictionary", [](const std::string& p) { return open_dictionary(p); },
        [](DictionaryStore& s) { s.unavailable = true; });
}

// Asks the database afresh at each call, as migrate adds and drops columns between calls. SELECT
// EXISTS always yields one row holding 0 or 1, so a missing row is an error and not a "no".
Result<bool> column_exists(DictionaryStore& store, const std::string& name) {
    auto stmt = store.conn.prepare_cached(
        "SELECT EXISTS (SELECT 1 FROM pragma_table_info('dictionary') WHERE name = ?1)");
    if (!stmt) return fail(db_text(stmt.error()));
    if (auto b = stmt->bind(1, name); !b) return fail(db_text(b.error()));
    auto row = stmt->step();
    if (!row) return fail(db_text(row.error()));
    if (!*row) return fail(std::string(db::k_no_rows));
    auto v = stmt->get_int64(0);
    if (!v) return fail(db_text(v.error()));
    return *v != 0;
}

// The local calendar day as YYYY-MM-DD. In that form comparing texts also compares days, which
// pruning and the MAX over last_seen_day rely on.
Result<std::string> today_local(DictionaryStore& store) {
    auto stmt = store.conn.prepare_cached("SELECT date('now', 'localtime')");
    if (!stmt) return fail(fmt::format("Clock error: {}", stmt.error().message));
    auto row = stmt->step();
    if (!row) return fail(fmt::format("Clock error: {}", row.error().message));
    if (!*row) return fail(fmt::format("Clock error: {}", db::k_no_rows));
    auto v = stmt->get_text(0);
    if (!v) return fail(fmt::format("Clock error: {}", v.error().message));
    return *v;
}

// Leaves at most one learned row per key, and none where a manual row has it. Keys are collected
// first so that no open query reads the table while rows are deleted. Several manual rows with the
// same key are all kept.
Status merge_duplicate_pairs(DictionaryStore& store) {
    auto& conn = store.conn;
    std::vector<std::string> keys;
    {
        auto stmt = conn.prepare_cached("SELECT pair_key FROM dictionary WHERE pair_key IS NOT NULL\n"
                                        "    GROUP BY pair_key HAVING COUNT(*) > 1");
        if (!stmt) return fail(db_text(stmt.error()));
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(db_text(row.error()));
            if (!*row) break;
            auto key = stmt->get_text(0);
            if (!key) return fail(db_text(key.error()));
            keys.push_back(std::move(*key));
        }
    }
    std::uint64_t total = 0;
    for (const auto& key : keys) {
        std::int64_t manual = 0;
        {
            auto stmt = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM dictionary WHERE pair_key = ?1 AND source != ?2)");
            if (!stmt) return fail(db_text(stmt.error()));
            if (auto b = stmt->bind_all(key, k_source_learned); !b) return fail(db_text(b.error()));
            auto row = stmt->step();
            if (!row) return fail(db_text(row.error()));
            auto v = stmt->get_int64(0);
            if (!v) return fail(db_text(v.error()));
            manual = *v;
        }
        // The user's own entry wins: the learned rows go, and their sightings are not added to it.
        if (manual != 0) {
            auto r = conn.execute("DELETE FROM dictionary WHERE pair_key = ?1 AND source = ?2", key, k_source_learned);
            if (!r) return fail(db_text(r.error()));
            total += static_cast<std::uint64_t>(*r);
            continue;
        }
        // With only learned rows left, the furthest state decides and the lowest id breaks ties:
        // of row 4 as candidate and row 9 as shadow, 9 stays. Quarantined ranks above shadow, so
        // merging does not bring a rejected pair back.
        std::int64_t keeper = 0;
        {
            auto stmt = conn.prepare_cached(
                "SELECT id FROM dictionary WHERE pair_key = ?1\n"
                "    ORDER BY CASE state WHEN ?2 THEN 0 WHEN ?3 THEN 1 WHEN ?4 THEN 2 ELSE 3 END, id\n"
                "    LIMIT 1");
            if (!stmt) return fail(db_text(stmt.error()));
            if (auto b = stmt->bind_all(key, k_state_active, k_state_quarantined, k_state_shadow); !b)
                return fail(db_text(b.error()));
            auto row = stmt->step();
            if (!row) return fail(db_text(row.error()));
            auto v = stmt->get_int64(0);
            if (!v) return fail(db_text(v.error()));
            keeper = *v;
        }
        // Must run before the DELETE, while the other rows can still be summed. The keeper's own
        // count is subtracted because it stays in its column: with count 2 and sightings 3 here
        // and 1 and 4 in the other row, the sum is 10 and sightings become 8, so count plus
        // sightings is 10. seen_days takes the maximum, since the rows may have been seen on the
        // same days.
        if (auto r = conn.execute("UPDATE dictionary SET\n"
                                  "    sightings = (SELECT SUM(sightings + COALESCE(count, 0)) FROM dictionary\n"
                                  "        WHERE pair_key = ?1) - COALESCE(count, 0),\n"
                                  "    seen_days = (SELECT MAX(seen_days) FROM dictionary WHERE pair_key = ?1),\n"
                                  "    last_seen_day = (SELECT MAX(last_seen_day) FROM dictionary WHERE pair_key = ?1)\n"
                                  "    WHERE id = ?2",
                                  key, keeper);
            !r)
            return fail(db_text(r.error()));
        auto r = conn.execute("DELETE FROM dictionary WHERE pair_key = ?1 AND id != ?2", key, keeper);
        if (!r) return fail(db_text(r.error()));
        total += static_cast<std::uint64_t>(*r);
    }
    if (total > 0) log::info(k_log_target, "[dictionary] merged {} row(s) that stored a pair twice", total);
    return {};
}

// Drops learned candidates only; shadow, active and quarantined rows stay however old they are.
// The comparison is strict: a candidate last seen exactly 90 days ago stays, one from 91 days ago
// goes.
Status prune_stale_candidates(DictionaryStore& store, const std::string& today, const std::string& readable) {
    auto r = store.conn.execute("DELETE FROM dictionary WHERE state = ?1 AND source = ?2\n"
                                "    AND last_seen_day < date(?3, ?4) AND " + readable,
                                k_state_candidate, k_source_learned, today, fmt::format("-{} days", k_stale_days));
    if (!r) return fail(fmt::format("Prune error: {}", r.error().message));
    if (*r > 0) log::info(k_log_target, "[dictionary] dropped {} candidate(s) not seen for {} days", *r, k_stale_days);
    return {};
}

// Deleted rows can leave their text in free pages and in the write-ahead log. VACUUM rebuilds the
// file without free pages, and the checkpoint then moves the log into the file and cuts it to zero
// length. The version is raised last, so a failure at any step leaves the work due. It must be
// called outside a transaction, where VACUUM is allowed.
Status erase_old_text(DictionaryStore& store) {
    auto& conn = store.conn;
    auto version = read_version(conn);
    if (!version) return fail(db_text(version.error()));
    if (*version > 3) return {};
    if (auto r = conn.execute_batch("VACUUM"); !r) return fail(db_text(r.error()));
    {
        auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!stmt) return fail(db_text(stmt.error()));
        auto row = stmt->step();
        if (!row) return fail(db_text(row.error()));
        if (!*row) return fail(std::string(db::k_no_rows));
        auto busy = stmt->get_int64(0);
        if (!busy) return fail(db_text(busy.error()));
        if (*busy != 0) return fail("the write-ahead log is in use");
    }
    if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {}", k_erased_version)); !r)
        return fail(db_text(r.error()));
    return {};
}

namespace {

std::string query_error(const db::Error& e) { return fmt::format("Query error: {}", e.message); }
std::string update_error(const db::Error& e) { return fmt::format("Update error: {}", e.message); }
std::string insert_error(const db::Error& e) { return fmt::format("Insert error: {}", e.message); }

}  // namespace

// Returns the pairs that were counted or newly stored, not all pairs found in the edit. No
// transaction is opened here, so when one pair fails, those before it stay recorded although the
// caller gets an error.
Result<std::vector<tracker::CorrectionPair>> learn_from_edit(DictionaryStore& store, std::string_view before,
                                                             std::string_view after, const std::string& today) {
    std::vector<tracker::CorrectionPair> learned;
    for (auto& pair : tracker::extract_correction_pairs(before, after)) {
        auto r = learn_pair(store, pair.spoken, pair.corrected, today);
        if (!r) return fail(r.error());
        if (*r) learned.push_back(std::move(pair));
    }
    return learned;
}

// Looks for the opposite pair first and records a sighting only if there is none. False means that
// nothing was learned, which is not an error.
Result<bool> learn_pair(DictionaryStore& store, std::string_view spoken, std::string_view corrected,
                        const std::string& today) {
    if (store.unavailable) return fail(std::string(k_unavailable_text));
    const auto s = tracker::normalize_word(spoken);
    const auto c = tracker::normalize_word(corrected);
    std::vector<std::pair<std::string, std::string>> reverse;
    // The same condition under which pair_key uses the normalised form; without it there is no
    // reverse lookup.
    if (!s.empty() && !c.empty() && s != c) {
        auto stmt = store.conn.prepare_cached("SELECT spoken, corrected FROM dictionary WHERE pair_key = ?1");
        if (!stmt) return fail(query_error(stmt.error()));
        // The halves are swapped on purpose: changing "the" to "teh" searches for a stored "teh"
        // to "the".
        if (auto b = stmt->bind(1, pair_key(corrected, spoken)); !b) return fail(query_error(b.error()));
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(query_error(row.error()));
            if (!*row) break;
            auto rs = read_text(*stmt, 0);
            auto rc = read_text(*stmt, 1);
            if (auto e = db::first_error(rs, rc)) return fail(query_error(*e));
            // Rows are gathered before any is changed. The query does not look at the source, so a
            // manual opposite also lands here: quarantine_pair leaves it alone, yet the edit still
            // teaches nothing.
            reverse.emplace_back(std::move(*rs), std::move(*rc));
        }
    }
    if (!reverse.empty()) {
        // An edit that undoes a learned pair marks it as wrong and teaches nothing.
        for (auto& [rs, rc] : reverse)
            if (auto r = quarantine_pair(store, rs, rc); !r) return fail(r.error());
        return false;
    }
    if (!tracker::is_plausible_correction(spoken, corrected)) return false;
    return record_sighting(store, spoken, corrected, today);
}

// Changes learned rows only, and finding none is a success. SQL evaluates the right-hand sides
// with the old values, so count 2 and sightings 3 become count 0 and sightings 5.
Status quarantine_pair(DictionaryStore& store, std::string_view spoken, std::string_view corrected) {
    auto r = store.conn.execute("UPDATE dictionary SET state = ?2, sightings = sightings + COALESCE(count, 0),\n"
                                "    count = 0\n"
                                "    WHERE pair_key = ?1 AND source = ?3",
                                pair_key(spoken, corrected), k_state_quarantined, k_source_learned);
    if (!r) return fail(update_error(r.error()));
    return {};
}

// Counts the sighting, or inserts a first one, then checks for promotion. True means the sighting
// was stored; a pair that is active, quarantined or manual gives false and stays unchanged. It
// opens no transaction of its own because import_entries calls it inside one, and SQLite does not
// nest BEGIN.
Result<bool> record_sighting(DictionaryStore& store, std::string_view spoken, std::string_view corrected,
                             const std::string& today) {
    auto& conn = store.conn;
    const auto key = pair_key(spoken, corrected);
    // IS NOT yields 1 or 0 even against NULL, so seen_days grows by one at the first sighting of a
    // day and not at later ones. The statement has no ?2; the Null fills that position so the
    // later values keep their numbers.
    auto counted = conn.execute("UPDATE dictionary SET sightings = sightings + 1,\n"
                                "    seen_days = seen_days + (last_seen_day IS NOT ?3),\n"
                                "    last_seen_day = ?3, last_used = datetime('now')\n"
                                "    WHERE pair_key = ?1 AND source = ?4 AND state IN (?5, ?6)",
                                key, db::Null{}, today, k_source_learned, k_state_candidate, k_state_shadow);
    if (!counted) return fail(update_error(counted.error()));
    int inserted = 0;
    if (*counted == 0) {
        // Zero updated rows can also mean that the pair exists in another state or as a manual
        // entry, hence the NOT EXISTS. The count is given as 0 because the column's default is 1
        // and would add a use that never happened.
        auto r = conn.execute("INSERT INTO dictionary\n"
                              "    (spoken, corrected, count, sightings, state, source, seen_days,\n"
                              "    last_seen_day, pair_key)\n"
                              "    SELECT ?1, ?2, 0, 1, ?3, ?4, 1, ?5, ?6\n"
                              "    WHERE NOT EXISTS (SELECT 1 FROM dictionary WHERE pair_key = ?6)",
                              spoken, corrected, k_state_candidate, k_source_learned, today, key);
        if (!r) return fail(insert_error(r.error()));
        inserted = *r;
    }
    // Two sightings on one day and a third on the next give 3 and 2, which promotes; four on a
    // single day give 4 and 1, which does not. Only candidates match, so a shadow is not touched
    // again.
    auto promoted = conn.execute("UPDATE dictionary SET state = ?3\n"
                                 "    WHERE pair_key = ?1 AND source = ?4 AND state = ?5\n"
                                 "    AND sightings >= ?6 AND seen_days >= ?7",
                                 key, db::Null{}, k_state_shadow, k_source_learned, k_state_candidate,
                                 k_promote_sightings, k_promote_days);
    if (!promoted) return fail(update_error(promoted.error()));
    return *counted > 0 || inserted > 0;
}

// Takes over a row with exactly these texts, or a learned row with the same key in whatever state,
// so a quarantined pair becomes active again. Sightings move into the count plus one for this
// entry: count 0 with 3 sightings becomes 4 and 0. A manual row with the same key but other
// spelling is left alone and a new row is added.
Status add_manual_entry(DictionaryStore& store, std::string_view spoken, std::string_view corrected) {
    if (store.unavailable) return fail(std::string(k_unavailable_text));
    auto& conn = store.conn;
    const auto key = pair_key(spoken, corrected);
    auto taken = conn.execute(
        "UPDATE dictionary SET count = COALESCE(count, 0) + sightings + 1, sightings = 0,\n"
        "    spoken = ?1, corrected = ?2, pair_key = ?5,\n"
        "    state = ?3, source = ?4, last_used = datetime('now')\n"
        "    WHERE (spoken = ?1 AND corrected = ?2) OR (pair_key = ?5 AND source = ?6)",
        spoken, corrected, k_state_active, k_source_manual, key, k_source_learned);
    if (!taken) return fail(update_error(taken.error()));
    if (*taken > 0) return {};
    // Count is left to the column's default of 1, so a new entry starts with the same single use
    // that the update adds.
    auto r = conn.execute("INSERT INTO dictionary (spoken, corrected, state, source, pair_key)\n"
                          "    VALUES (?1, ?2, ?3, ?4, ?5)",
                          spoken, corrected, k_state_active, k_source_manual, key);
    if (!r) return fail(insert_error(r.error()));
    return {};
}

// An id that no longer exists deletes nothing and still counts as success.
Status delete_entry(DictionaryStore& store, std::int64_t id) {
    if (store.unavailable) return fail(std::string(k_unavailable_text));
    if (auto r = store.conn.execute("DELETE FROM dictionary WHERE id = ?1", id); !r)
        return fail(fmt::format("Delete error: {}", r.error().message));
    return {};
}

// The count shown is count plus sightings, so a learned pair still being observed shows how often
// it was seen. Rows come highest count first.
Result<std::vector<DictionaryEntry>> list_entries(DictionaryStore& store) {
    auto stmt = store.conn.prepare_cached("SELECT id, spoken, corrected, COALESCE(count, 0) + sightings, state, source,\n"
                                          "    last_used, seen_days\n"
                                          "    FROM dictionary ORDER BY 4 DESC");
    if (!stmt) return fail(query_error(stmt.error()));
    std::vector<DictionaryEntry> entries;
    for (;;) {
        auto row = stmt->step();
        // A failure part-way gives what was read so far.
        if (!row || !*row) break;
        auto id = stmt->get_int64(0);
        auto spoken = read_text(*stmt, 1);
        auto corrected = read_text(*stmt, 2);
        auto count = read_i32(*stmt, 3);
        auto state = read_text(*stmt, 4);
        auto source = read_text(*stmt, 5);
        // NULL becomes an empty text instead of an error, so a row without a last use is still
        // listed.
        auto last_used = stmt->column_type(6) == SQLITE_NULL ? db::DbResult<std::string>{} : read_text(*stmt, 6);
        auto seen_days = read_i32(*stmt, 7);
        // One unreadable value, including a count beyond 32 bits, leaves out this row and not the
        // whole list.
        if (db::first_error(id, spoken, corrected, count, state, source, last_used, seen_days)) continue;
        // The values follow the order of the entry's fields. Braces evaluate left to right, so
        // source is compared before it is moved away.
        entries.push_back(DictionaryEntry{*id, std::move(*spoken), std::move(*corrected), *count,
                                          *source == k_source_learned, std::move(*state), std::move(*source),
                                          *seen_days, std::move(*last_used)});
    }
    return entries;
}

// Returns all rules or an error, never a partial list.
Result<std::vector<Rule>> active_rules(DictionaryStore& store) {
    auto& conn = store.conn;
    (void)conn.set_busy_timeout(k_rules_busy_ms);
    std::vector<Rule> rules;
    // A lambda, so that each early return inside still reaches the line that restores the normal
    // busy wait.
    auto read = [&]() -> db::DbResult<void> {
        auto stmt = conn.prepare_cached("SELECT spoken, corrected, source, id FROM dictionary WHERE state = 'active'");
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            auto spoken = read_text(*stmt, 0);
            auto corrected = read_text(*stmt, 1);
            auto source = read_text(*stmt, 2);
            if (const auto* e = db::first_error(spoken, corrected, source)) {
                auto id = stmt->get_int64(3);
                if (!id) return std::unexpected(id.error());
                // A row set aside at open is known and skipped. Any other read error ends the
                // reading, since it may affect more than one row.
                if (is_unreadable(store, *id)) continue;
                return std::unexpected(*e);
            }
            rules.push_back(Rule{std::move(*spoken), std::move(*corrected), std::move(*source)});
        }
    };
    auto result = read();
    (void)conn.set_busy_timeout(k_busy_ms);
    // The rules read so far are discarded and only their number is logged.
    if (!result) {
        const auto text = query_error(result.error());
        log::error(k_log_target, "[dictionary] the rules could not be read, the dictation goes without them ({} read before the error): {}",
                   rules.size(), text);
        // Only from None: the notice comes at most once per run.
        int expected = static_cast<int>(DictionaryReadFailure::None);
        store.read_failure.compare_exchange_strong(expected, static_cast<int>(DictionaryReadFailure::FailedUnreported));
        return fail(text);
    }
    return rules;
}

}  // namespace vesk_lib::dictionary::store
