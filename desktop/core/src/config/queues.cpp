/*
 * Runs both queues as single SQL statements keyed by the take's path, so a take's state lives in
 * its row and nothing is kept in memory between calls. A dictation is first marked in flight, then
 * either deleted or queued for retry; a worker asks for the next due row, tries it, and deletes it
 * or backs it off. Uploads go through the same cycle without the in-flight step. Reading a due row
 * does not claim it, so the same row comes back until it is deleted or its next_try moves.
 */
#include "config/queues.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/store.h"

namespace vesk_lib::config {
namespace {

// A path already queued keeps its row unchanged, including its attempts and next_try.
constexpr const char* k_mark_in_flight =
    "INSERT OR IGNORE INTO dictation_retries (path, translate, duration_ms, next_try)\n"
    "VALUES (?1, ?2, ?3, ?4)";
// On a conflict only a row still holding the in-flight mark becomes due. A row already waiting out
// a back-off keeps its next_try, so queueing it again cannot cut the wait short.
constexpr const char* k_queue_retry =
    "INSERT INTO dictation_retries (path, translate, duration_ms) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(path) DO UPDATE SET next_try = 0 WHERE next_try = ?4";
constexpr const char* k_delete_retry = "DELETE FROM dictation_retries WHERE path = ?1";
constexpr const char* k_next_due_retry =
    "SELECT path, translate, duration_ms FROM dictation_retries\n"
    "WHERE next_try <= ?1 ORDER BY path LIMIT 1";
constexpr const char* k_release_in_flight = "UPDATE dictation_retries SET next_try = 0 WHERE next_try = ?1";
// SQLite evaluates the right-hand sides against the old row, so the shift uses attempts before the
// increment. With attempts 2 and now 1000000, next_try becomes 1120000 and attempts 3.
constexpr const char* k_retry_backoff =
    "UPDATE dictation_retries\n"
    "SET attempts = attempts + 1,\n"
    "next_try = ?2 + MIN(30000 * (1 << MIN(attempts, 7)), 3600000)\n"
    "WHERE path = ?1";
constexpr const char* k_enqueue_upload =
    "INSERT OR IGNORE INTO recording_uploads (path, kind, item_id, hint, meta)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Uploads of a row whose delete is staged wait: the user may still undo it.
// Only rows with a server id take part, so a staged row without one (a NULL
// in the list) cannot make NOT IN unknown and hold back every upload.
constexpr const char* k_next_due_upload =
    "SELECT path, kind, item_id, hint, meta, attempts FROM recording_uploads\n"
    "WHERE next_try <= ?1\n"
    "AND item_id NOT IN (SELECT server_id FROM history WHERE delete_staged_at IS NOT NULL AND server_id IS NOT NULL)\n"
    "AND COALESCE(hint, '') NOT IN (SELECT server_id FROM history WHERE delete_staged_at IS NOT NULL AND server_id IS NOT NULL)\n"
    "ORDER BY kind = 'backfill', rowid LIMIT 1";
constexpr const char* k_upload_backoff =
    "UPDATE recording_uploads\n"
    "SET attempts = attempts + 1,\n"
    "next_try = ?2 + MIN(30000 * (1 << MIN(attempts, 7)), 3600000)\n"
    "WHERE path = ?1";
constexpr const char* k_delete_upload = "DELETE FROM recording_uploads WHERE path = ?1";

// The two back-off statements spell out these same numbers, and the exponent limit 7, as literals;
// change them together or backoff_delay_ms will disagree with the stored next_try.
constexpr std::int64_t k_backoff_base_ms = 30000;
constexpr std::int64_t k_backoff_cap_ms = 3600000;

// The prefix reaches fmt at run time, so its placeholder is not checked at compile time; each
// caller passes text with one {} for the database message.
template <class T>
std::unexpected<std::string> fail_queue_db(const char* prefix, const T& e) {
    return fail(fmt::format(fmt::runtime(prefix), e.message));
}

}  // namespace

std::int64_t backoff_delay_ms(std::int64_t attempts) {
    // Clamping keeps the shift defined for negative or huge counts. Attempts 0 gives 30000 ms and
    // 6 gives 1920000; 7 gives 3840000, which the cap cuts to 3600000.
    std::int64_t exponent = std::clamp<std::int64_t>(attempts, 0, 7);
    return std::min(k_backoff_base_ms * (std::int64_t{1} << exponent), k_backoff_cap_ms);
}

Status mark_retry_in_flight(db::Connection& conn, const std::string& path, const std::optional<std::string>& translate,
                            std::int64_t duration_ms) {
    // Written at the release, before the request: the row has to outlive a
    // kill of the program, not a power cut, and its take is synced already.
    UnsyncedCommits unsynced(conn);
    auto done = conn.execute(k_mark_in_flight, path, translate, duration_ms, RETRY_IN_FLIGHT);
    if (!done) return fail_queue_db("mark in flight: {}", done.error());
    return {};
}

Status queue_retry(db::Connection& conn, const std::string& path, const std::optional<std::string>& translate,
                   std::int64_t duration_ms) {
    auto done = conn.execute(k_queue_retry, path, translate, duration_ms, RETRY_IN_FLIGHT);
    if (!done) return fail_queue_db("queue retry: {}", done.error());
    return {};
}

Status delete_retry(db::Connection& conn, const std::string& path) {
    auto done = conn.execute(k_delete_retry, path);
    if (!done) return fail_queue_db("retry done: {}", done.error());
    return {};
}

// A database failure looks the same as an empty queue here, unlike in next_due_upload.
std::optional<RetryTake> next_due_retry(db::Connection& conn, std::int64_t now) {
    auto stmt = conn.prepare_cached(k_next_due_retry);
    if (!stmt || !stmt->bind(1, now)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto path = stmt->get_text(0);
    auto translate = stmt->get_opt_text(1);
    auto duration = stmt->get_int64(2);
    // A NULL translate is a valid value inside the result; only a failed column read drops the
    // row.
    if (!path || !translate || !duration) return std::nullopt;
    return RetryTake{std::move(*path), std::move(*translate), *duration};
}

// Matches every in-flight row, so a take still being sent would become due as well. Attempts stay
// as they were.
Result<int> release_in_flight_retries(db::Connection& conn) {
    auto done = conn.execute(k_release_in_flight, RETRY_IN_FLIGHT);
    if (!done) return fail_queue_db("release in flight: {}", done.error());
    return *done;
}

Result<int> back_off_retry(db::Connection& conn, const std::string& path, std::int64_t now) {
    auto done = conn.execute(k_retry_backoff, path, now);
    if (!done) return fail_queue_db("retry backoff: {}", done.error());
    return *done;
}

// The attempts member of the argument is not written.
Status enqueue_upload(db::Connection& conn, const RecordingUpload& u) {
    auto done = conn.execute(k_enqueue_upload, u.path, u.kind, u.item_id, u.hint, u.meta);
    if (!done) return fail_queue_db("enqueue upload: {}", done.error());
    return {};
}

Result<std::optional<RecordingUpload>> next_due_upload(db::Connection& conn, std::int64_t now) {
    auto stmt = conn.prepare_cached(k_next_due_upload);
    if (!stmt) return fail_queue_db("next upload: {}", stmt.error());
    if (auto b = stmt->bind(1, now); !b) return fail_queue_db("next upload: {}", b.error());
    auto row = stmt->step();
    if (!row) return fail_queue_db("next upload: {}", row.error());
    // No row is a success with an empty optional, which lets the caller tell an idle queue from a
    // broken one.
    if (!*row) return std::optional<RecordingUpload>{};
    auto path = stmt->get_text(0);
    auto kind = stmt->get_text(1);
    auto item = stmt->get_text(2);
    auto hint = stmt->get_opt_text(3);
    auto meta = stmt->get_text(4);
    auto attempts = stmt->get_int64(5);
    if (auto err = db::first_error(path, kind, item, hint, meta, attempts)) return fail_queue_db("next upload: {}", *err);
    return std::optional<RecordingUpload>{
        RecordingUpload{std::move(*path), std::move(*kind), std::move(*item), std::move(*hint), std::move(*meta), *attempts}};
}

Result<int> back_off_upload(db::Connection& conn, const std::string& path, std::int64_t now) {
    auto done = conn.execute(k_upload_backoff, path, now);
    if (!done) return fail_queue_db("upload backoff: {}", done.error());
    return *done;
}

// Deleting a path that has no row also succeeds.
Status delete_upload(db::Connection& conn, const std::string& path) {
    auto done = conn.execute(k_delete_upload, path);
    if (!done) return fail_queue_db("upload done: {}", done.error());
    return {};
}

}  // namespace vesk_lib::config
