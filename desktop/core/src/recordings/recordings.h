#pragma once
// Saved takes and the recordings upload queue.
//
// Every take with audio is written to "recordings/rec-<unix ms>.ogg" under
// the data directory before it is transcribed; the folder keeps the newest
// 500 takes, never removing one the retry queue still has to send. Each
// pipeline run owns one TakeUpload, which gathers what became of the take
// and, when it is destroyed, queues the take in recording_uploads while the
// user shares recordings. run_upload_queue drains that table to the
// service's "/recordings", one multipart request at a time, and queues the
// takes already on disk once (the backfill).
//
// Threading:
//   - save_take_recording blocks on file calls; run it on the pipeline's
//     thread. It takes the config.db lock briefly while it prunes.
//   - A TakeUpload is used by one thread at a time; its destructor takes the
//     config.db lock, so it must not be destroyed while that lock is held.
//   - backfill_recordings runs while its caller holds the config.db lock.
//   - run_upload_queue runs on one thread of its own for the life of the
//     process (start_upload_queue makes it); it takes the config.db lock for
//     each short step and never across a request or a wait.
//
//   auto path = recordings::save_take_recording(app, samples, rate, 1);
//   recordings::TakeUpload take(app, path);
//   take.set_int("duration_ms", duration);
//   take.set_outcome_reason("no_speech");     // queued when `take` goes away

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/live_take.h"
#include "db/sqlite.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::recordings {

inline constexpr std::string_view k_log_target = "vesk_lib::recordings";

// ---- Saved takes ----

inline constexpr std::string_view k_folder_name = "recordings";
inline constexpr std::string_view k_take_prefix = "rec-";
inline constexpr std::string_view k_take_suffix = ".ogg";
// The folder keeps this many takes; older ones are removed at each save.
inline constexpr std::size_t k_kept_takes = 500;

inline constexpr std::string_view k_no_data_dir_log = "[rec-log] no app data dir: {}";
inline constexpr std::string_view k_mkdir_failed_log = "[rec-log] mkdir {} failed: {}";
inline constexpr std::string_view k_encode_failed_log = "[rec-log] opus encode failed: {}";
inline constexpr std::string_view k_write_failed_log = "[rec-log] write {} failed: {}";
inline constexpr std::string_view k_saved_log = "[rec-log] saved {} ({} bytes)";
inline constexpr std::string_view k_pruned_log = "[rec-log] pruned {}";
inline constexpr std::string_view k_prune_failed_log = "[rec-log] prune {} failed: {}";
inline constexpr std::string_view k_prune_skipped_log = "[rec-log] prune skipped: the retry queue could not be read: {}";
inline constexpr std::string_view k_data_dir_unknown = "the data directory is not known";

// Data directory / "recordings", or why it cannot be named.
Result<std::filesystem::path> recordings_folder(const vesk::shell::AppHandle& app);

// Encodes the take (mono floats at sample_rate), writes it to a new take
// file, prunes the folder and answers the file's path; nothing on any failure
// (a warning names the step). The file is written under a temporary name,
// synced to disk and only then renamed, never over an existing take (a
// name already taken moves on to the next millisecond): a take file is
// always whole, and one answered here survives the program being killed.
std::optional<std::filesystem::path> save_take_recording(const vesk::shell::AppHandle& app,
                                                         std::span<const float> samples, std::uint32_t sample_rate,
                                                         std::uint16_t channels);

// The same for a take stream already encoded: the bytes written as they are.
std::optional<std::filesystem::path> save_take_stream(const vesk::shell::AppHandle& app,
                                                      std::span<const std::uint8_t> bytes);

// The saved take file of a take encoded while it is recorded: created as
// "rec-<unix ms>.ogg" when the take starts (the folder is pruned then) and
// written and synced page by page, so a program killed mid-take leaves a
// take file that decodes up to its last complete page. keep() syncs the last
// pages; the file keeps its name, the moment its take started. A file never
// kept is removed. Null when the folder or the file cannot be made (the take
// is then saved whole at its release). Called on the live take's worker.
std::unique_ptr<audio::capture::TakeSink> open_live_take_file(const vesk::shell::AppHandle& app);

// A live take's file made durable and logged as a save is; when it cannot
// be, the stream is saved whole as save_take_stream does.
std::optional<std::filesystem::path> keep_live_take(const vesk::shell::AppHandle& app,
                                                    audio::capture::FinishedTake& take);

// Valid UTF-8, begins "rec-" and ends ".ogg": the files pruning counts.
bool is_saved_take_name(const std::filesystem::path& file_name);
// A saved-take name longer than 8 characters whose middle reads as a signed
// 64-bit decimal ("+42", "-7", "1700000000000"): the path and that number.
std::optional<std::pair<std::filesystem::path, std::int64_t>> parse_take_file_name(const std::filesystem::path& path);

// The path as text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// ---- What became of a take ----

using Metadata = nlohmann::json;  // keys sorted, so its text lists them in byte order

inline constexpr std::string_view k_platform = "windows";
// Matches the default of the history table's source column.
inline constexpr std::string_view k_source = "mac";

inline constexpr std::string_view k_kind_snippet = "snippet";
inline constexpr std::string_view k_kind_failed = "failed";
inline constexpr std::string_view k_kind_backfill = "backfill";

inline constexpr std::string_view k_meta_app_version = "app_version";
inline constexpr std::string_view k_meta_platform = "platform";
inline constexpr std::string_view k_meta_source = "source";
inline constexpr std::string_view k_meta_recorded_at = "recorded_at";
inline constexpr std::string_view k_meta_reason = "reason";
inline constexpr std::string_view k_meta_language_setting = "language_setting";
inline constexpr std::string_view k_meta_file_name = "file_name";
inline constexpr std::string_view k_meta_hint_snippet_id = "hint_snippet_id";
inline constexpr std::string_view k_meta_hint_delta_ms = "hint_delta_ms";
// Written at release when the take produced no history entry and no reason.
inline constexpr std::string_view k_reason_error = "error";

inline constexpr std::string_view k_queue_failed_log = "[recordings] queue failed: {}";
inline constexpr std::string_view k_backfill_queue_failed_log = "[recordings] backfill queue failed: {}";

// {"app_version", "platform", "source"}.
Metadata base_metadata(std::string_view app_version);
// Compact JSON, keys in byte order; bytes that are not UTF-8 become U+FFFD.
std::string metadata_text(const Metadata& meta);

// One take's upload record. Released once, when destroyed (a moved-from
// record releases nothing): with sharing on it queues the take as a
// "snippet" of its history row, or as a "failed" item.
class TakeUpload {
public:
    TakeUpload(vesk::shell::AppHandle app, std::optional<std::filesystem::path> path);
    ~TakeUpload();
    TakeUpload(TakeUpload&& other) noexcept;
    TakeUpload& operator=(TakeUpload&&) = delete;
    TakeUpload(const TakeUpload&) = delete;
    TakeUpload& operator=(const TakeUpload&) = delete;

    void set_text(std::string_view key, std::string_view value);
    void set_int(std::string_view key, std::int64_t value);
    void set_outcome_reason(std::string_view code);
    void set_history_row(std::int64_t id);

    const Metadata& metadata() const { return m_meta; }
    const std::optional<std::filesystem::path>& path() const { return m_path; }
    std::optional<std::int64_t> history_row() const { return m_history_row; }

private:
    friend void process_recordings_queue(TakeUpload& take);

    std::optional<vesk::shell::AppHandle> m_app;
    std::optional<std::filesystem::path> m_path;
    std::optional<std::int64_t> m_history_row;
    Metadata m_meta;
};

// The release: takes the path out of the record and queues it (see above).
// A second call finds no path and does nothing.
void process_recordings_queue(TakeUpload& take);

// Queues every parsed take file of the folder as a "backfill" item, matched
// to its history row where one is found; answers how many were queued (an
// ignored duplicate counts). Caller holds the config.db lock.
std::size_t backfill_recordings(db::Connection& conn, const std::filesystem::path& folder, const Metadata& base);

// ---- The upload queue ----

inline constexpr std::string_view k_path_recordings = "/recordings";
inline constexpr std::string_view k_upload_file_name = "take.ogg";
inline constexpr std::string_view k_upload_content_type = "audio/ogg";
inline constexpr std::chrono::milliseconds k_upload_timeout{120'000};
inline constexpr std::chrono::milliseconds k_start_delay{5'000};
inline constexpr std::chrono::milliseconds k_pass_interval{30'000};
inline constexpr std::chrono::milliseconds k_row_pause{2'000};
// A row is given up when its failures would pass this many.
inline constexpr std::int64_t k_max_failed_attempts = 29;
inline constexpr std::int64_t k_backfill_window_ms = 20'000;

inline constexpr std::string_view k_upload_error_prefix = "upload: ";
inline constexpr std::string_view k_done_error_prefix = "upload done: ";
inline constexpr std::string_view k_later_error_prefix = "upload later: ";

inline constexpr std::string_view k_summary_log = "[recordings] sent {} dropped {} stopped {}";
inline constexpr std::string_view k_backfill_log = "[recordings] backfill queued {} file(s)";
inline constexpr std::string_view k_backfill_mark_failed_log = "[recordings] backfill mark failed: {}";
inline constexpr std::string_view k_queue_read_failed_log = "[recordings] queue read failed: {}";
inline constexpr std::string_view k_refused_log = "[recordings] {} item refused ({}), dropped";
inline constexpr std::string_view k_given_up_log = "[recordings] {} item given up after {} attempts";
inline constexpr std::string_view k_backing_off_log = "[recordings] backing off ({})";
inline constexpr std::string_view k_queue_update_failed_log = "[recordings] queue update failed: {}";

inline constexpr std::string_view k_stop_off = "off";
inline constexpr std::string_view k_stop_signed_out = "signed_out";
inline constexpr std::string_view k_stop_queue = "queue";
inline constexpr std::string_view k_stop_backoff = "backoff";

// share_recordings is on and the user acknowledged the notice. Takes the
// config.db lock for the read.
bool notice_seen(lib::AppState& state);

// What one pass works with; built when the pass starts.
struct PassContext {
    Metadata base;
    std::string base_url;
    std::string token;
    std::optional<std::filesystem::path> folder;
    std::chrono::milliseconds pause = k_row_pause;
};

struct PassSummary {
    std::uint32_t sent = 0;
    std::uint32_t dropped = 0;
    std::optional<std::string> stopped;  // none: no row was due any more
};

// The answer's status, or the error text of a request that got none.
using UploadOutcome = std::variant<std::uint16_t, std::string>;
// Ok(200) or Err("upload: ...").
std::string outcome_debug(const UploadOutcome& outcome);
// None or Some("off").
std::string stop_debug(const std::optional<std::string>& reason);

// One pass over the due rows (the backfill first, once per config.db).
// Returns early, with what it did so far, when `stop` is requested.
PassSummary run_upload_pass(lib::AppState& state, const PassContext& context, const std::stop_token& stop = {});

// The task: a 5 s start delay, the notice prompt (shows the main window once
// when the user still has to acknowledge it), then a pass every 30 s while
// signed in. Returns only when `stop` is requested (within about 250 ms on
// the real clock).
void run_upload_queue(const vesk::shell::AppHandle& app, std::stop_token stop = {});

// run_upload_queue on a thread of its own; destroying the answer stops and joins it.
std::jthread start_upload_queue(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::recordings
