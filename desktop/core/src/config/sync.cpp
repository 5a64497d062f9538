#include "config/sync.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "config/history.h"
#include "config/store.h"
#include "logging.h"
#include "util/text.h"

namespace vesk_lib::config {
namespace {

constexpr const char* k_pending_rows =
    "SELECT COALESCE(server_id, ''), text, translation_pair, COALESCE(source, 'mac'), created_at, "
    "COALESCE(updated_at, created_at), deleted_at, raw_transcript, lang, duration_ms FROM history "
    "WHERE pending_sync = 1 AND COALESCE(server_id, '') != '' AND delete_staged_at IS NULL "
    "ORDER BY updated_at ASC LIMIT ?1";
constexpr const char* k_mark_pushed = "UPDATE history SET pending_sync = 0 WHERE server_id = ?1 AND updated_at <= ?2";
constexpr const char* k_lookup_server_row = "SELECT id, COALESCE(updated_at, 0) FROM history WHERE server_id = ?1";
constexpr const char* k_insert_server_row =
    "INSERT INTO history (text, created_at, translation_pair, server_id, source, updated_at, deleted_at, "
    "raw_transcript, pending_sync) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)";
constexpr const char* k_update_server_row =
    "UPDATE history SET text = ?1, translation_pair = ?2, source = ?3, updated_at = ?4, deleted_at = ?5, "
    "raw_transcript = ?7, pending_sync = 0 WHERE id = ?6";
constexpr const char* k_begin_page = "BEGIN DEFERRED";
constexpr const char* k_commit_page = "COMMIT";
constexpr const char* k_rollback_page = "ROLLBACK";
constexpr const char* k_read_cursor = "SELECT value FROM config WHERE key = 'sync_cursor'";
constexpr const char* k_write_cursor = "INSERT OR REPLACE INTO config (key, value) VALUES ('sync_cursor', ?1)";

constexpr const char* k_pending_prepare_error = "pending prepare: {}";
constexpr const char* k_pending_query_error = "pending query: {}";
constexpr const char* k_pending_row_error = "pending row: {}";
constexpr const char* k_mark_pushed_error = "mark_pushed: {}";
constexpr const char* k_lookup_error = "apply lookup: {}";
constexpr const char* k_insert_error = "apply insert: {}";
constexpr const char* k_update_error = "apply update: {}";
constexpr const char* k_page_error = "apply page: {}";
constexpr const char* k_cursor_error = "set_sync_cursor: {}";
constexpr const char* k_row_failed_warning = "[sync] apply failed for {}: {}";

std::unexpected<std::string> fail_sync_db(const char* format, const db::Error& e) {
    return fail(fmt::format(fmt::runtime(format), e.message));
}

// Reads one listed row by the push mapping; a value of an unexpected
// storage class fails the row.
db::DbResult<SnippetRow> pending_row_from(const db::Statement& stmt) {
    SnippetRow row;
    auto id = stmt.get_text(0);
    if (!id) return std::unexpected(id.error());
    auto text = stmt.get_text(1);
    if (!text) return std::unexpected(text.error());
    auto source = stmt.get_text(3);
    if (!source) return std::unexpected(source.error());
    auto created_at = stmt.get_int64(4);
    if (!created_at) return std::unexpected(created_at.error());
    auto updated_at = stmt.get_int64(5);
    if (!updated_at) return std::unexpected(updated_at.error());
    auto raw_transcript = stmt.get_opt_text(7);
    if (!raw_transcript) return std::unexpected(raw_transcript.error());
    auto lang = stmt.get_opt_text(8);
    if (!lang) return std::unexpected(lang.error());
    auto duration_ms = stmt.get_opt_int64(9);
    if (!duration_ms) return std::unexpected(duration_ms.error());

    row.id = std::move(*id);
    row.text = std::move(*text);
    row.source = std::move(*source);
    row.created_at = *created_at;
    row.updated_at = *updated_at;
    row.raw_transcript = std::move(*raw_transcript);
    row.lang = std::move(*lang);
    row.duration_ms = *duration_ms;
    // A translation pair or delete mark of another storage class is left
    // out rather than failing the whole list.
    if (stmt.column_type(2) == SQLITE_TEXT) row.translation_pair = *stmt.get_text(2);
    if (stmt.column_type(6) == SQLITE_INTEGER) row.deleted_at = *stmt.get_int64(6);
    row.word_count = static_cast<std::int64_t>(text::word_count(row.text));
    return row;
}

// Rolls the page back on every way out but a successful commit.
class PageTransaction {
public:
    explicit PageTransaction(db::Connection& conn) : m_conn(conn) {}
    PageTransaction(const PageTransaction&) = delete;
    PageTransaction& operator=(const PageTransaction&) = delete;
    ~PageTransaction() {
        // A failed statement may already have ended the transaction; a
        // rollback with nothing to undo is then harmless.
        if (!m_committed) (void)m_conn.execute_batch(k_rollback_page);
    }
    void committed() { m_committed = true; }

private:
    db::Connection& m_conn;
    bool m_committed = false;
};

// An optional sign, then one or more digits and nothing else.
std::optional<std::int64_t> parse_cursor(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes the minus sign itself, which keeps the lowest value in range.
    std::string_view number = text.front() == '-' ? text : digits;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<std::vector<SnippetRow>> pending_sync_rows(db::Connection& conn, std::uint32_t limit) {
    auto stmt = conn.prepare_cached(k_pending_rows);
    if (!stmt) return fail_sync_db(k_pending_prepare_error, stmt.error());
    if (auto bound = stmt->bind(1, static_cast<std::int64_t>(limit)); !bound)
        return fail_sync_db(k_pending_query_error, bound.error());
    std::vector<SnippetRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail_sync_db(k_pending_row_error, more.error());
        if (!*more) break;
        auto row = pending_row_from(*stmt);
        if (!row) return fail_sync_db(k_pending_row_error, row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

Status mark_pushed(db::Connection& conn, const std::string& server_id, std::int64_t listed_updated_at) {
    // The service's own time would leave a row pending for good whenever the
    // local clock runs ahead of the service's (such rows, listed oldest first,
    // would crowd every later change out of the push list), and would confirm
    // a local edit made meanwhile when the service's clock runs ahead.
    if (auto done = conn.execute(k_mark_pushed, server_id, listed_updated_at); !done)
        return fail_sync_db(k_mark_pushed_error, done.error());
    return {};
}

Status upsert_server_row(db::Connection& conn, const SnippetRow& row) {
    struct Local {
        std::int64_t id;
        std::int64_t updated_at;
    };
    std::optional<Local> local;
    {
        // A look-up that fails says nothing about whether the row exists;
        // inserting then could give the server id a second row.
        auto stmt = conn.prepare_cached(k_lookup_server_row);
        if (!stmt) return fail_sync_db(k_lookup_error, stmt.error());
        if (auto bound = stmt->bind(1, row.id); !bound) return fail_sync_db(k_lookup_error, bound.error());
        auto found = stmt->step();
        if (!found) return fail_sync_db(k_lookup_error, found.error());
        if (*found) {
            auto id = stmt->get_int64(0);
            if (!id) return fail_sync_db(k_lookup_error, id.error());
            auto updated_at = stmt->get_int64(1);
            if (!updated_at) return fail_sync_db(k_lookup_error, updated_at.error());
            local = Local{*id, *updated_at};
        }
    }

    if (!local) {
        auto done = conn.execute(k_insert_server_row, row.text, row.created_at, row.translation_pair, row.id,
                                 row.source, row.updated_at, row.deleted_at, row.raw_transcript);
        if (!done) return fail_sync_db(k_insert_error, done.error());
        return {};
    }
    // The local state is newer: keep it, and its pending flag with it. Ties go to the service.
    if (local->updated_at > row.updated_at) return {};
    auto done = conn.execute(k_update_server_row, row.text, row.translation_pair, row.source, row.updated_at,
                             row.deleted_at, local->id, row.raw_transcript);
    if (!done) return fail_sync_db(k_update_error, done.error());
    return {};
}

Result<std::uint64_t> apply_sync_page(db::Connection& conn, const std::vector<SnippetRow>& rows,
                                      std::optional<std::int64_t> cursor) {
    if (auto begun = conn.execute_batch(k_begin_page); !begun) return fail_sync_db(k_page_error, begun.error());
    PageTransaction transaction(conn);

    std::uint64_t merged = 0;
    bool carries_delete = false;
    for (const SnippetRow& row : rows) {
        if (row.deleted_at) carries_delete = true;
        if (auto done = upsert_server_row(conn, row); done) {
            ++merged;
        } else {
            log::warn(k_log_target, k_row_failed_warning, row.id, done.error());
        }
    }
    // Erased even when the deleted row itself failed: other tombstones may
    // still hold content.
    if (carries_delete) {
        if (auto erased = erase_deleted_rows(conn); !erased) return std::unexpected(erased.error());
    }
    if (cursor) {
        if (auto written = write_sync_cursor(conn, *cursor); !written) return std::unexpected(written.error());
    }
    if (auto done = conn.execute_batch(k_commit_page); !done) return fail_sync_db(k_page_error, done.error());
    transaction.committed();
    return merged;
}

std::int64_t read_sync_cursor(db::Connection& conn) {
    auto stmt = conn.prepare_cached(k_read_cursor);
    if (!stmt) return 0;
    auto found = stmt->step();
    if (!found || !*found) return 0;
    auto text = stmt->get_text(0);
    if (!text) return 0;
    return parse_cursor(*text).value_or(0);
}

Status write_sync_cursor(db::Connection& conn, std::int64_t cursor) {
    if (auto done = conn.execute(k_write_cursor, std::to_string(cursor)); !done)
        return fail_sync_db(k_cursor_error, done.error());
    return {};
}

}  // namespace vesk_lib::config
