/*
 * Adds, lists, searches and deletes rows of the history table on the caller's database connection.
 * A delete has two steps: staging stamps delete_staged_at, which hides the rows but can be undone,
 * and committing sets deleted_at and then erases the text, the recording file and the queued
 * uploads. The emptied row stays in the table, marked pending_sync. Staging commits whatever was
 * staged before it. define_history_search must have run on a connection before list_history
 * searches on it, because the search query calls a function that SQLite does not have itself.
 */
#include "config/history.h"

#include <filesystem>

#include "config/store.h"
#include "logging.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vesk_lib::config {
namespace {

// ?2 fills both created_at and updated_at, so a new row starts with equal times.
constexpr const char* k_insert_history =
    "INSERT INTO history\n"
    "(text, created_at, translation_pair, server_id, source,\n"
    "updated_at, deleted_at, pending_sync)\n"
    "VALUES (?1, ?2, ?3, ?4, 'mac', ?2, NULL, 1)";
constexpr const char* k_set_details =
    "UPDATE history SET raw_transcript = ?1, lang = ?2, duration_ms = ?3 WHERE id = ?4";
// A NULL ?2 stages all visible rows, an id just that one. Rows already staged or deleted do not
// match, so the change count covers only newly hidden rows.
constexpr const char* k_stage_delete =
    "UPDATE history SET delete_staged_at = ?1\n"
    "WHERE deleted_at IS NULL AND delete_staged_at IS NULL AND (?2 IS NULL OR id = ?2)";
constexpr const char* k_undo_delete = "UPDATE history SET delete_staged_at = NULL WHERE delete_staged_at IS NOT NULL";
// COALESCE keeps a deletion time the row already had, while updated_at moves to the commit time in
// either case.
constexpr const char* k_commit_deletes =
    "UPDATE history SET deleted_at = COALESCE(deleted_at, ?1), updated_at = ?1,\n"
    "pending_sync = 1, delete_staged_at = NULL\n"
    "WHERE delete_staged_at IS NOT NULL";
constexpr const char* k_erase_select =
    "SELECT id, recording FROM history\n"
    "WHERE deleted_at IS NOT NULL AND recording IS NOT NULL";
constexpr const char* k_erase_unlink = "UPDATE history SET recording = NULL WHERE id = ?1";
// The last condition picks only rows that still hold something, so repeated runs do not rewrite
// rows already emptied. server_id and the times are kept.
constexpr const char* k_erase_text =
    "UPDATE history SET text = '', translation_pair = NULL, raw_transcript = NULL,\n"
    "lang = NULL, duration_ms = NULL\n"
    "WHERE deleted_at IS NOT NULL\n"
    "AND (text != '' OR translation_pair IS NOT NULL OR raw_transcript IS NOT NULL\n"
    "OR lang IS NOT NULL OR duration_ms IS NOT NULL)";
// A queued upload can name its row through item_id or through hint, so both are checked. This
// works after the text is erased because server_id stays in the row.
constexpr const char* k_erase_uploads =
    "DELETE FROM recording_uploads\n"
    "WHERE item_id IN (SELECT server_id FROM history WHERE deleted_at IS NOT NULL)\n"
    "OR hint IN (SELECT server_id FROM history WHERE deleted_at IS NOT NULL)";
constexpr const char* k_list_history = k_history_page_query;
// instr looks for a plain substring, so % and _ in the search text have no special meaning. ?2
// must already be in lower case, since only the columns are lowered here.
constexpr const char* k_search_history =
    "SELECT id, text, created_at, translation_pair,\n"
    "COALESCE(server_id, ''), COALESCE(source, 'mac'),\n"
    "COALESCE(updated_at, created_at), raw_transcript\n"
    "FROM history\n"
    "WHERE deleted_at IS NULL AND delete_staged_at IS NULL\n"
    "AND (instr(vesk_lower(text), ?2) > 0 OR instr(vesk_lower(COALESCE(translation_pair, '')), ?2) > 0)\n"
    "ORDER BY created_at DESC LIMIT ?1";
// Staged rows are left out, so the count drops as soon as a delete is staged and rises again on
// undo.
constexpr const char* k_history_count =
    "SELECT COUNT(*) FROM history WHERE deleted_at IS NULL AND delete_staged_at IS NULL";
constexpr const char* k_server_row_deleted =
    "SELECT 1 FROM history WHERE server_id = ?1 AND deleted_at IS NOT NULL";
constexpr const char* k_server_id_for_row = "SELECT server_id FROM history WHERE id = ?1";
// A row qualifies by its recording path or by its creation time, and a path match sorts ahead of
// time matches. The path match is not bound to the time window, so its offset can be negative or
// larger than ?3.
constexpr const char* k_match_recording =
    "SELECT server_id, created_at - ?2 FROM history\n"
    "WHERE deleted_at IS NULL AND delete_staged_at IS NULL AND COALESCE(server_id, '') != ''\n"
    "AND (recording = ?1 OR created_at BETWEEN ?2 AND ?2 + ?3)\n"
    "ORDER BY recording = ?1 DESC, created_at ASC LIMIT 1";
// duration_ms stands for "has audio" here: set_history_details fills it and erasing clears it.
constexpr const char* k_latest_with_audio =
    "SELECT server_id FROM history\n"
    "WHERE deleted_at IS NULL AND delete_staged_at IS NULL\n"
    "AND duration_ms IS NOT NULL AND COALESCE(server_id, '') != ''\n"
    "ORDER BY created_at DESC LIMIT 1";

// `prefix` must hold exactly one `{}` for the database message. fmt::runtime turns off the
// compile-time check, so a malformed template would throw only when an error is being reported.
std::unexpected<std::string> fail_history_db(const char* prefix, const db::Error& e) {
    return fail(fmt::format(fmt::runtime(prefix), e.message));
}

}  // namespace

// Absent optional values are left out of the object, not written as null.
Json serialize_history_entry(const HistoryEntry& e) {
    Json j = Json::object();
    j["id"] = e.id;
    j["text"] = e.text;
    j["created_at"] = e.created_at;
    if (e.translation_pair) j["translation_pair"] = *e.translation_pair;
    if (e.raw_transcript) j["raw_transcript"] = *e.raw_transcript;
    j["server_id"] = e.server_id;
    j["source"] = e.source;
    j["updated_at"] = e.updated_at;
    return j;
}

Json serialize_history_entries(const std::vector<HistoryEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(serialize_history_entry(e));
    return list;
}

Result<std::int64_t> insert_history(db::Connection& conn, const std::string& text,
                                    const std::optional<std::string>& translation_pair) {
    // Trimming is only for this test; the text is stored with its outer spaces.
    if (text::trim_unicode(text).empty()) return fail(std::string(k_empty_history_error));
    // One clock reading serves the row's times and the id, so the time inside the ULID equals
    // created_at.
    const std::int64_t now = clock::now_ms();
    auto done = conn.execute(k_insert_history, text, now, translation_pair, ulid::generate_at(now));
    if (!done) return fail_history_db("history insert: {}", done.error());
    // Has to be read before anything else is inserted on this connection.
    return conn.last_insert_rowid();
}

// An id without a row changes nothing and still succeeds, because the change count is not looked
// at.
Status set_history_details(db::Connection& conn, std::int64_t id, const std::string& raw_transcript,
                           const std::optional<std::string>& lang, std::int64_t duration_ms) {
    auto done = conn.execute(k_set_details, raw_transcript, lang, duration_ms, id);
    if (!done) return fail_history_db("history details: {}", done.error());
    return {};
}

Result<std::int64_t> stage_history_delete(db::Connection& conn, std::optional<std::int64_t> id) {
    // Only the most recent stage can be undone: an earlier one becomes final now.
    if (auto committed = commit_staged_deletes(conn); !committed) return std::unexpected(committed.error());
    auto changed = conn.execute(k_stage_delete, clock::now_ms(), id);
    if (!changed) return fail_history_db("history stage delete: {}", changed.error());
    return *changed;
}

// Restores all staged rows together, whether one or the whole list was staged. With nothing staged
// it returns 0, which is not an error.
Result<std::int64_t> undo_history_delete(db::Connection& conn) {
    auto restored = conn.execute(k_undo_delete);
    if (!restored) return fail_history_db("history undo delete: {}", restored.error());
    return *restored;
}

Status commit_staged_deletes(db::Connection& conn) {
    auto changed = conn.execute(k_commit_deletes, clock::now_ms());
    if (!changed) return fail_history_db("history commit delete: {}", changed.error());
    if (*changed > 0) log::info(k_log_target, "[history] {} deleted row(s) erased after the undo time", *changed);
    // Runs even when nothing was staged, which gives recordings that could not be removed earlier
    // another try.
    return erase_deleted_rows(conn);
}

Status erase_deleted_rows(db::Connection& conn) {
    std::vector<std::pair<std::int64_t, std::string>> linked;
    {
        // Paths are collected first, and the statement goes out of scope before the loop below
        // updates the same rows.
        auto stmt = conn.prepare_cached(k_erase_select);
        if (!stmt) return fail_history_db("erase prepare: {}", stmt.error());
        bool first = true;
        for (;;) {
            // step() answers in two layers: no result is an error, and a result of false is the
            // end of the rows.
            auto row = stmt->step();
            if (!row) {
                // Only a failure on the first step is reported. A later one ends the collecting,
                // and rows not reached keep their link for the next run.
                if (first) return fail_history_db("erase query: {}", row.error());
                break;
            }
            first = false;
            if (!*row) break;
            auto id = stmt->get_int64(0);
            auto path = stmt->get_text(1);
            if (id && path) linked.emplace_back(*id, std::move(*path));
        }
    }

    for (const auto& [id, path] : linked) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // A file that is already gone counts as removed, otherwise its link could never be
        // cleared.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            // Leave the link so a later erase tries again.
            log::warn(k_log_target, "[history] could not remove recording of row {}: {}", id, ec.message());
            continue;
        }
        // The link goes only after the file is gone; the other way round, a failed removal would
        // leave a file that no row points to.
        if (auto done = conn.execute(k_erase_unlink, id); !done) return fail_history_db("erase recording: {}", done.error());
    }

    // Also reached when some file could not be removed: the text does not wait for the recording.
    if (auto done = conn.execute(k_erase_text); !done) return fail_history_db("erase text: {}", done.error());
    if (auto done = conn.execute(k_erase_uploads); !done) return fail_history_db("erase queued upload: {}", done.error());
    return {};
}

// Registers the same lower-casing that list_history applies to the search text, so both sides of
// the comparison fold alike, letters beyond ASCII included.
db::DbResult<void> define_history_search(db::Connection& conn) {
    return conn.define_text_function(k_history_lower_function, [](std::string_view text) {
        return text::to_lower_unicode(text);
    });
}

Result<std::vector<HistoryEntry>> list_history(db::Connection& conn, std::uint32_t limit, std::string_view query) {
    // "  Hello " becomes "hello"; a query of blanks becomes empty and selects the plain list.
    const std::string needle = text::to_lower_unicode(text::trim_unicode(query));
    auto stmt = conn.prepare_cached(needle.empty() ? k_list_history : k_search_history);
    if (!stmt) return fail_history_db("history prepare: {}", stmt.error());
    if (auto b = stmt->bind(1, static_cast<std::int64_t>(limit)); !b) return fail_history_db("history query: {}", b.error());
    if (!needle.empty())
        if (auto b = stmt->bind(2, needle); !b) return fail_history_db("history query: {}", b.error());

    std::vector<HistoryEntry> entries;
    for (bool first = true;; first = false) {
        auto row = stmt->step();
        if (!row) return fail_history_db(first ? "history query: {}" : "history row: {}", row.error());
        if (!*row) break;
        HistoryEntry e;
        // Columns are read by position, so both queries must return the same eight columns in the
        // same order.
        auto id = stmt->get_int64(0);
        auto text = stmt->get_text(1);
        auto created = stmt->get_int64(2);
        auto server_id = stmt->get_text(4);
        auto source = stmt->get_text(5);
        auto updated = stmt->get_int64(6);
        auto raw = stmt->get_opt_text(7);
        if (auto err = db::first_error(id, text, created, server_id, source, updated, raw))
            return fail_history_db("history row: {}", *err);
        e.id = *id;
        e.text = std::move(*text);
        e.created_at = *created;
        // A label that is not text is shown as no label rather than failing the list.
        if (auto pair = stmt->get_opt_text(3)) e.translation_pair = std::move(*pair);
        e.server_id = std::move(*server_id);
        e.source = std::move(*source);
        e.updated_at = *updated;
        e.raw_transcript = std::move(*raw);
        entries.push_back(std::move(e));
    }
    return entries;
}

Result<std::int64_t> history_count(db::Connection& conn) {
    auto n = query_count(conn, k_history_count);
    if (!n) return fail(fmt::format("history count: {}", n.error()));
    return *n;
}

// A failed query also gives false, so false does not prove that the row is still there.
bool server_row_deleted(db::Connection& conn, const std::string& server_id) {
    auto stmt = conn.prepare_cached(k_server_row_deleted);
    if (!stmt || !stmt->bind(1, server_id)) return false;
    auto row = stmt->step();
    return row && *row;
}

// Nothing is returned for a missing row, a NULL server_id and a failed query alike.
std::optional<std::string> server_id_for_row(db::Connection& conn, std::int64_t id) {
    auto stmt = conn.prepare_cached(k_server_id_for_row);
    if (!stmt || !stmt->bind(1, id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto text = stmt->get_opt_text(0);
    if (!text) return std::nullopt;
    return *text;
}

// Returns the server id and how many milliseconds after `t` the row was created. With t = 1000 and
// window_ms = 500, creation times 1000 to 1500 match, and a row from 1200 gives 200.
std::optional<std::pair<std::string, std::int64_t>> match_recording_to_history(db::Connection& conn,
                                                                               const std::string& path,
                                                                               std::int64_t t,
                                                                               std::int64_t window_ms) {
    auto stmt = conn.prepare_cached(k_match_recording);
    if (!stmt || !stmt->bind_all(path, t, window_ms)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto server_id = stmt->get_text(0);
    auto offset = stmt->get_int64(1);
    if (!server_id || !offset) return std::nullopt;
    return std::make_pair(std::move(*server_id), *offset);
}

std::optional<std::string> latest_server_id_with_audio(db::Connection& conn) {
    auto stmt = conn.prepare_cached(k_latest_with_audio);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto server_id = stmt->get_text(0);
    if (!server_id) return std::nullopt;
    return *server_id;
}

// Returns the first column of the first row. The error text carries no prefix, so callers such as
// history_count add their own.
Result<std::int64_t> query_count(db::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error().message);
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) return fail(std::string(db::k_no_rows));
    auto n = stmt->get_int64(0);
    if (!n) return fail(n.error().message);
    return *n;
}

}  // namespace vesk_lib::config
