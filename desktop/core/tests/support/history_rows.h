#pragma once
// A config.db's history filled with many rows at once, as years of use leave
// it: rows already synced, a minute apart, the newest last. Deleted rows are
// kept as the erase leaves them (no text, a deletion time), as the sync needs
// them.

#include <cstdint>
#include <string>

#include "db/sqlite.h"

namespace vesk_test {

inline constexpr std::int64_t k_history_rows_start_ms = 1'700'000'000'000;

struct HistoryRows {
    // Deleted rows, older than every live one (a "Clear history" some time ago).
    std::int64_t deleted = 0;
    // Live rows after them, numbered from 0: "Row 0: ...".
    std::int64_t live = 0;
};

// One transaction; the database's own error when it fails.
inline vesk_lib::db::DbResult<void> fill_history(vesk_lib::db::Connection& conn, HistoryRows rows) {
    const std::string sentence =
        "Please send the quarterly numbers to the whole team before Friday, and copy finance on it.";
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
        std::to_string(rows.deleted + rows.live) +
        ") INSERT INTO history (text, created_at, server_id, source, updated_at, deleted_at, pending_sync) "
        "SELECT CASE WHEN i < " + std::to_string(rows.deleted) + " THEN '' ELSE 'Row ' || (i - " +
        std::to_string(rows.deleted) + ") || ': " + sentence + "' END, " + std::to_string(k_history_rows_start_ms) +
        " + i * 60000, printf('row-%08d', i), 'mac', " + std::to_string(k_history_rows_start_ms) +
        " + i * 60000, CASE WHEN i < " + std::to_string(rows.deleted) + " THEN " +
        std::to_string(k_history_rows_start_ms) + " + i * 60000 END, 0 FROM n";
    if (rows.deleted + rows.live == 0) return {};
    if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
    if (auto filled = conn.execute_batch(fill); !filled) {
        (void)conn.execute_batch("ROLLBACK");
        return filled;
    }
    return conn.execute_batch("COMMIT");
}

}  // namespace vesk_test
