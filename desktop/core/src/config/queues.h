#pragma once
// The two durable work queues of config.db: saved takes waiting for another
// transcription (dictation_retries) and recordings waiting to be uploaded
// (recording_uploads). A row is due when next_try <= now; a failure pushes
// next_try back exponentially; a finished row is deleted.
//
// Threading: every function runs while the caller holds the ConfigStore mutex.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "util/result.h"

namespace vesk_lib::config {

// next_try of a take the live pipeline is still sending: never due.
inline constexpr std::int64_t RETRY_IN_FLIGHT = std::numeric_limits<std::int64_t>::max();

struct RetryTake {
    std::string path;
    std::optional<std::string> translate;
    std::int64_t duration_ms = 0;

    bool operator==(const RetryTake&) const = default;
};

struct RecordingUpload {
    std::string path;
    std::string kind;  // "snippet", "failed" or "backfill"
    std::string item_id;
    std::optional<std::string> hint;
    std::string meta;  // JSON object text
    std::int64_t attempts = 0;

    bool operator==(const RecordingUpload&) const = default;
};

Status mark_retry_in_flight(db::Connection& conn, const std::string& path, const std::optional<std::string>& translate,
                            std::int64_t duration_ms);
Status queue_retry(db::Connection& conn, const std::string& path, const std::optional<std::string>& translate,
                   std::int64_t duration_ms);
Status delete_retry(db::Connection& conn, const std::string& path);
std::optional<RetryTake> next_due_retry(db::Connection& conn, std::int64_t now);
// Makes takes left in flight by an earlier run due again; the retry worker calls it at its start.
Result<int> release_in_flight_retries(db::Connection& conn);
// The back-off after a failed retry: next_try = now + min(30 s x 2^min(attempts, 7), 1 h).
Result<int> back_off_retry(db::Connection& conn, const std::string& path, std::int64_t now);

Status enqueue_upload(db::Connection& conn, const RecordingUpload& upload);
// None when nothing is due; an error when the queue cannot be read.
Result<std::optional<RecordingUpload>> next_due_upload(db::Connection& conn, std::int64_t now);
Result<int> back_off_upload(db::Connection& conn, const std::string& path, std::int64_t now);
Status delete_upload(db::Connection& conn, const std::string& path);

// The wait that follows a failure after `attempts` earlier failures.
std::int64_t backoff_delay_ms(std::int64_t attempts);

}  // namespace vesk_lib::config
