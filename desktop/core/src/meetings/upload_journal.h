#pragma once
// What the meetings server has been told about each meeting, and the queue of
// server copies to delete.
//
// "upload.jsonl" in a meeting folder is a second append-only journal beside
// "index.jsonl": the upload task appends one line per step the server
// confirmed (or refused for good) and folds the journal to see what is still
// to be sent. ".server-deletes" in the meetings root lists the meetings whose
// server copy must go, one id per line.
//
// Usage:
//   if (auto done = uploader::append_up(folder, Up{Up::Chunk{Channel::me, 3, true}}); !done) ...
//   UploadJournalState state = uploader::read_upload_state(folder);
//   hook->chunk_closed(report);               // from the segment writer
//   auto ids = uploader::take_server_deletes(root);
//   ... delete them on the server ...
//   uploader::rewrite_server_deletes(root, *ids, ids_still_to_delete);
//
// Threading: every function is safe from any thread. Appends to
// "upload.jsonl" take no lock: each is one open, write, flush and close, so
// readers see whole lines. The operations on ".server-deletes" share one
// process-wide lock, so an id queued while the upload task works off the
// queue is never lost by its rewrite.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/http.h"
#include "meetings/journal.h"
#include "util/result.h"
#include "util/ulid.h"

namespace vesk_lib::meetings::uploader {

using store::Channel;

inline constexpr std::string_view k_log_target = "vesk_lib::meetings::uploader";
inline constexpr std::string_view k_upload_file_name = "upload.jsonl";
inline constexpr std::string_view k_server_deletes_file_name = ".server-deletes";
inline constexpr const char* k_upload_state_error = "upload state: {}";
inline constexpr const char* k_queue_delete_failed_line = "[meetings] could not queue the server delete: {}";
// The label failed requests of the meetings API carry in the diagnostics.
inline constexpr std::string_view k_diagnostics_label = "meetings";

// One line of "upload.jsonl".
struct Up {
    struct Created {
        std::optional<std::string> lang;
        bool operator==(const Created&) const = default;
    };
    struct Lang {
        std::string lang;
        bool operator==(const Lang&) const = default;
    };
    struct Chunk {
        Channel ch = Channel::me;
        std::uint32_t seq = 0;
        bool ok = false;
        bool operator==(const Chunk&) const = default;
    };
    struct Ended {
        bool operator==(const Ended&) const = default;
    };
    struct Rejected {
        bool operator==(const Rejected&) const = default;
    };
    struct Gone {
        bool operator==(const Gone&) const = default;
    };
    // The service kept refusing one of the meeting's requests: the upload
    // is held back and tried again only now and then. Not final: the next
    // step the service confirms lifts it. Older readers skip the line.
    struct Parked {
        bool operator==(const Parked&) const = default;
    };

    std::variant<Created, Lang, Chunk, Ended, Rejected, Gone, Parked> value;
    bool operator==(const Up&) const = default;
};

// The line of a record as written, without its line feed.
std::string encode_up(const Up& record);
// One line by the reading rules ("ev" anywhere, unknown members ignored, a
// known member twice refused, only blanks after the object); the error only
// says why the line is dropped.
Result<Up> parse_up(std::string_view line);

// The fold of one upload journal. The flags are never cleared once set,
// except `parked`, which any later line but another "parked" clears.
struct UploadJournalState {
    std::optional<std::string> language;
    // The last "ok" of every segment with a "chunk" line.
    std::map<std::pair<Channel, std::uint32_t>, bool> chunks;
    bool created = false;
    bool ended = false;
    bool rejected = false;
    bool gone = false;
    // A "parked" line with no confirmed step after it.
    bool parked = false;
    bool operator==(const UploadJournalState&) const = default;
};

// Appends the record's line to the folder's "upload.jsonl" and flushes it to
// the disk; the folder must exist. Errors: "upload state: {}".
Status append_up(const std::filesystem::path& folder, const Up& record);
// The folder's journal folded in file order. Never fails: a missing or
// unreadable file is an empty journal, and a line that does not read (bad
// UTF-8 or JSON, an unknown record) costs that line alone.
UploadJournalState read_upload_state(const std::filesystem::path& folder);

// ---- The server-delete queue ----

// Appends the id's line to ".server-deletes", creating the root and the
// file when missing, and flushes it to the disk. Errors: the system's text
// when the root cannot be made, "upload state: {}" for the file.
Status append_server_delete(const std::filesystem::path& meetings_root, std::string_view id);
// Every id in the queue, in file order, duplicates kept; an empty queue
// when the file is missing. Errors: "upload state: {}".
Result<std::vector<std::string>> take_server_deletes(const std::filesystem::path& meetings_root);
// Rewrites the queue after a round of deletes: `taken` is what
// take_server_deletes answered, `left` those of them still to delete. Ids
// queued since the take are kept after `left`. The new queue replaces the
// old one in one rename, so a crash leaves one or the other whole. Errors:
// "upload state: {}".
Status rewrite_server_deletes(const std::filesystem::path& meetings_root, std::span<const std::string> taken,
                              std::span<const std::string> left);

// ---- The upload task's wake-up ----

// A segment the writer closed.
struct ChunkReport {
    std::string meeting_id;
    std::filesystem::path path;
    std::uint64_t start_ms = 0;
    std::uint64_t dur_ms = 0;
    std::uint32_t seq = 0;
    Channel ch = Channel::me;
};

// A wake-up that is kept until the next wait when nobody waits, so a
// notification given between two waits of the upload task is never missed.
class WakeSignal {
public:
    // Safe from any thread; never blocks for long.
    void wake();
    // Waits up to the timeout for a wake-up and consumes it; answers whether
    // one came. A wake-up given before the call answers at once.
    bool wait_for_wake(std::chrono::milliseconds timeout);
    // The same wait, ended early (answering false) by a stop request.
    bool wait_for_wake(std::chrono::milliseconds timeout, const std::stop_token& stop);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_pending = false;
};

// The one object through which the recorder, the segment writer and the
// store tell the upload task there is work. Built with the meetings state.
// The operations are virtual so a test can watch what its callers report.
class UploaderHook {
public:
    explicit UploaderHook(std::filesystem::path meetings_root) : m_root(std::move(meetings_root)) {}
    virtual ~UploaderHook() = default;
    UploaderHook(const UploaderHook&) = delete;
    UploaderHook& operator=(const UploaderHook&) = delete;

    const std::filesystem::path& meetings_root() const { return m_root; }

    // A segment was closed: wakes the upload task.
    virtual void chunk_closed(const ChunkReport& report);
    // The meeting received its stop entry: wakes the upload task.
    virtual void finished(std::string_view meeting_id);
    // Queues the meeting's server copy for deletion and wakes the upload
    // task. Never fails toward the caller: a failure is logged and costs the
    // queue entry.
    virtual void queue_server_delete(std::string_view meeting_id);

    // Wakes the upload task for any other reason (settings changed, sign-in).
    void wake() { m_wake.wake(); }
    // What the upload task waits on between its rounds.
    bool wait_for_wake(std::chrono::milliseconds timeout) { return m_wake.wait_for_wake(timeout); }
    bool wait_for_wake(std::chrono::milliseconds timeout, const std::stop_token& stop) {
        return m_wake.wait_for_wake(timeout, stop);
    }

private:
    std::filesystem::path m_root;
    WakeSignal m_wake;
};

// ---- Meeting folders ----

struct MeetingFolder {
    std::string id;
    ulid::Value parsed;
    std::filesystem::path path;
};

// The entries of the meetings root whose names are meeting ids, in the
// order the listing gives; other names (".server-deletes") and entries the
// listing reports as errors are skipped, and the entry's type is not checked.
// An unreadable root is the caller's case and answers its system text.
Result<std::vector<MeetingFolder>> meeting_folders(const std::filesystem::path& meetings_root);

// ---- Answers of the meetings API ----

struct UploadOutcome {
    struct RetryLater {
        std::optional<std::uint64_t> seconds;
        bool operator==(const RetryLater&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct Rejected {
        bool operator==(const Rejected&) const = default;
    };
    struct Conflict {
        bool operator==(const Conflict&) const = default;
    };
    struct Gone {
        bool operator==(const Gone&) const = default;
    };
    struct AuthRequired {
        bool operator==(const AuthRequired&) const = default;
    };
    // Never a class of an answer: the upload task's own result that nothing
    // stands in the way and work goes on.
    struct Done {
        bool operator==(const Done&) const = default;
    };
    // Any other status, or no answer at all (no status).
    struct Failed {
        std::optional<std::uint16_t> status;
        bool operator==(const Failed&) const = default;
    };

    std::variant<RetryLater, Ok, Rejected, Conflict, Gone, AuthRequired, Done, Failed> value;
    bool operator==(const UploadOutcome&) const = default;
};

// The class of one answer, or of a request that got none. Reports the
// request to diagnostics::record_request_failure with the label "meetings"
// first; the answer's body is never read.
UploadOutcome classify_response(api::HttpResult<api::Response> result);

// Whether a failed request was answered by the service itself with a status
// about that request alone (a 500 say), rather than left unanswered or
// answered by a gateway in front of it (502, 503, 504): the service is there
// and other requests may fare better.
bool failed_alone(const UploadOutcome& outcome);
// How a request that did not go through was answered, for the log:
// "answered 500", "answered 409", "was refused", "got no answer", ...
std::string outcome_text(const UploadOutcome& outcome);

}  // namespace vesk_lib::meetings::uploader
