#pragma once
// The history table: writing a dictation, the delete that can be undone,
// the erase of deleted rows, the list and count the front end shows, and
// the look-ups of the upload queue, diagnostics and sign-out check.
//
// Threading: every function runs while the caller holds the ConfigStore mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::config {

inline constexpr std::string_view k_empty_history_error = "refusing to save empty history entry";

// One live history row as the front end receives it.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string text;
    std::int64_t created_at = 0;
    std::optional<std::string> translation_pair;
    std::string server_id;
    std::string source;
    std::int64_t updated_at = 0;
    std::optional<std::string> raw_transcript;

    bool operator==(const HistoryEntry&) const = default;
};

Json serialize_history_entry(const HistoryEntry& entry);
Json serialize_history_entries(const std::vector<HistoryEntry>& entries);

Result<std::int64_t> insert_history(db::Connection& conn, const std::string& text,
                                    const std::optional<std::string>& translation_pair);
Status set_history_details(db::Connection& conn, std::int64_t id, const std::string& raw_transcript,
                           const std::optional<std::string>& lang, std::int64_t duration_ms);
// Stages one row (or every live row when id is empty); answers the rows staged.
Result<std::int64_t> stage_history_delete(db::Connection& conn, std::optional<std::int64_t> id);
// Makes every staged row live again; answers how many it restored.
Result<std::int64_t> undo_history_delete(db::Connection& conn);
Status commit_staged_deletes(db::Connection& conn);
Status erase_deleted_rows(db::Connection& conn);
// The newest live rows, at most `limit`; with a query that is not blank,
// only the rows whose text or translation label holds it, trimmed and with
// case ignored by the full Unicode mapping (as the page's own filter does).
// The connection must have the search function (open_app_db defines it).
Result<std::vector<HistoryEntry>> list_history(db::Connection& conn, std::uint32_t limit, std::string_view query = {});
// What list_history runs without a query (?1 the limit).
inline constexpr const char* k_history_page_query =
    "SELECT id, text, created_at, translation_pair,\n"
    "COALESCE(server_id, ''), COALESCE(source, 'mac'),\n"
    "COALESCE(updated_at, created_at), raw_transcript\n"
    "FROM history\n"
    "WHERE deleted_at IS NULL AND delete_staged_at IS NULL\n"
    "ORDER BY created_at DESC LIMIT ?1";

// The SQL function the history search compares with, defined on a connection.
inline constexpr const char* k_history_lower_function = "vesk_lower";
db::DbResult<void> define_history_search(db::Connection& conn);
Result<std::int64_t> history_count(db::Connection& conn);

bool server_row_deleted(db::Connection& conn, const std::string& server_id);
std::optional<std::string> server_id_for_row(db::Connection& conn, std::int64_t id);
// (server id, created_at - t) of the history row a saved take belongs to.
std::optional<std::pair<std::string, std::int64_t>> match_recording_to_history(db::Connection& conn,
                                                                               const std::string& path,
                                                                               std::int64_t t,
                                                                               std::int64_t window_ms);
std::optional<std::string> latest_server_id_with_audio(db::Connection& conn);
// Column 0 of the first row of a parameterless SELECT; the database error unchanged on failure.
Result<std::int64_t> query_count(db::Connection& conn, const std::string& sql);

}  // namespace vesk_lib::config
