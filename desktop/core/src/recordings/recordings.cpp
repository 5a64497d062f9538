/*
 * Stores dictation takes as files in one folder and sends them to the service from a database
 * queue. A finished take is written under a temporary name and renamed into place, while a live
 * take grows under its final name and is deleted unless it is kept. Both ways end in pruning the
 * folder, which spares takes the retry queue still needs. A TakeUpload gathers metadata while a
 * run lasts and queues its take when it is destroyed. A background thread then works through the
 * queue in passes, each of them bound to one session token and checked against the sharing setting
 * before every upload.
 */
#include "recordings/recordings.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "api/http.h"
#include "api/service.h"
#include "audio/encoder.h"
#include "session/session.h"
#include "config/history.h"
#include "config/queues.h"
#include "config/settings.h"
#include "surfaces/main_window.h"
#include "logging.h"
#include "util/file_write.h"
#include "util/clock.h"
#include "util/thread_entry.h"
#include "util/ulid.h"

namespace vesk_lib::recordings {
namespace {

namespace fs = std::filesystem;
using vesk::shell::AppHandle;

constexpr const char* k_retry_paths_sql = "SELECT path FROM dictation_retries";

std::string take_file_name(std::int64_t ms) {
    return fmt::format("{}{}{}", k_take_prefix, ms, k_take_suffix);
}

// A take being written has a name no reader takes for a saved take.
constexpr std::string_view k_unfinished_prefix = ".rec-";
constexpr std::string_view k_unfinished_suffix = ".tmp";
// Older than this, an unfinished take was left by a run that was cut off.
constexpr auto k_unfinished_max_age = std::chrono::minutes(10);

bool is_unfinished_take_name(const std::string& name) {
    return name.starts_with(k_unfinished_prefix) && name.ends_with(k_unfinished_suffix);
}

// Call this straight after the failing system call: any call in between may overwrite errno and
// with it the reason.
std::string errno_text() { return files::errno_text(errno); }
using files::write_all;

// Makes a new directory entry durable, which an fsync of the file alone does not promise. It is
// best effort: a folder that cannot be opened or synced changes nothing for the caller.
void sync_folder(const fs::path& folder) {
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// Puts the written file in place under the first free name from `ms` on;
// never over another take (two saved within one millisecond).
Result<fs::path> move_into_place(const fs::path& folder, const fs::path& unfinished, std::int64_t ms) {
    constexpr int k_names_tried = 1000;
    for (int i = 0; i < k_names_tried; ++i) {
        // The name moves on by one millisecond for each one taken: with 1000 and 1001 in use, a
        // take of ms 1000 is stored under 1002. Backfill later reads that number as the recording
        // time.
        const fs::path path = folder / take_file_name(ms + i);
        if (::renameat2(AT_FDCWD, unfinished.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return path;
        if (errno == EEXIST) continue;
        // A file system without the flag: the plain rename, once the name is free.
        if (errno == EINVAL || errno == ENOSYS) {
            std::error_code ec;
            if (fs::exists(path, ec)) continue;
            if (::rename(unfinished.c_str(), path.c_str()) == 0) return path;
        }
        // Any other error, a full disk or a missing permission for example, would hit the next
        // name just as well, so the search ends here.
        return fail(errno_text());
    }
    return fail(std::string("no free take name"));
}

// Writes the take whole under a temporary name, makes it durable and only
// then gives it its take name, so that a take file is never a half-written
// one, and one that was saved survives the program being killed.
Result<fs::path> write_take_file(const fs::path& folder, std::int64_t ms, std::span<const std::uint8_t> bytes) {
    // The six X must stay directly before the suffix: mkostemps replaces them in the string
    // itself, so afterwards this variable holds the real file name that the rename and the
    // clean-up need.
    std::string unfinished = (folder / fmt::format("{}{}.XXXXXX{}", k_unfinished_prefix, ms, k_unfinished_suffix)).string();
    const int fd = ::mkostemps(unfinished.data(), static_cast<int>(k_unfinished_suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(errno_text());
    // The first error wins. The steps after it are skipped except the close, which runs in each
    // case so that the descriptor is not leaked, and whose own error counts only when nothing
    // failed before.
    Status done = write_all(fd, bytes);
    if (done && ::fsync(fd) != 0) done = fail(errno_text());
    if (::close(fd) != 0 && done) done = fail(errno_text());
    Result<fs::path> path = done ? move_into_place(folder, unfinished, ms) : fail(done.error());
    if (!path) {
        std::error_code ec;
        // When the write or the rename failed, the temporary file goes at once instead of waiting
        // for the age check of a later prune. The error of the removal is ignored, so the caller
        // still gets the first cause.
        fs::remove(unfinished, ec);
        return path;
    }
    // The new name itself must reach the disk too.
    sync_folder(folder);
    return path;
}

// Removes what a run cut off while writing left behind; a recent one may
// still be written by a run of this program.
void remove_stale_unfinished(const fs::path& file) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return;
    // File times may count from another epoch than the system clock, so the time is converted
    // before it is compared with now_ms.
    const auto written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::file_clock::to_sys(written).time_since_epoch())
                                .count();
    // Ten minutes are 600000 ms: a file 599999 ms old stays and one of 600000 ms goes. A time in
    // the future gives a negative age and also stays.
    if (clock::now_ms() - written_ms < std::chrono::milliseconds(k_unfinished_max_age).count()) return;
    fs::remove(file, ec);
}

// The paths the retry queue still has to send, normalised for comparison.
Result<std::set<std::string>> retry_paths(db::Connection& conn) {
    auto stmt = conn.prepare(k_retry_paths_sql);
    if (!stmt) return fail(stmt.error().message);
    std::set<std::string> paths;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error().message);
        // An empty row marks the end of the result, unlike a failed step, which is returned as an
        // error above.
        if (!*row) break;
        auto text = stmt->get_text(0);
        if (!text) return fail(text.error().message);
        paths.insert(fs::path(*text).lexically_normal().string());
    }
    return paths;
}

// Looks the path up both as its raw bytes and as its lossy text, since a stored path may have had
// malformed bytes replaced. A match in either form protects the take.
bool protected_take(const std::set<std::string>& keep, const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    return keep.contains(normal.string()) || keep.contains(lossy_path_text(normal));
}

// Deletes the oldest unprotected takes beyond the limit. It runs after the take in `saved` already
// exists on disk, so that one is counted too, and clears old unfinished files on the way even when
// no take has to go.
void prune_folder(lib::AppState& state, const fs::path& folder, const fs::path& saved) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> takes;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (is_saved_take_name(p.filename())) takes.push_back(p);
        if (is_unfinished_take_name(p.filename().string())) remove_stale_unfinished(p);
    }
    // Leaving here spares the database read, and it keeps the unsigned subtraction below from
    // wrapping round.
    if (takes.size() <= k_kept_takes) return;

    // A take the retry queue still has to send was promised to the user as
    // saved; so is the one just written, whatever its name sorts as.
    auto keep = state.with_db([](db::Connection& conn) { return retry_paths(conn); });
    // Without the list nobody can tell which takes are still needed, so none is deleted; the next
    // saved take prunes again.
    if (!keep) {
        log::warn(k_log_target, fmt::runtime(k_prune_skipped_log), keep.error());
        return;
    }
    keep->insert(saved.lexically_normal().string());

    // All paths share one folder, so this orders them by name, which is by time as long as the
    // numbers have equally many digits: 1700000000000 comes before 1700000000001.
    std::sort(takes.begin(), takes.end());
    std::size_t excess = takes.size() - k_kept_takes;
    for (const fs::path& p : takes) {
        if (excess == 0) break;
        // A protected take does not use up the excess; a newer one goes in its place. With an
        // excess of 3 and the oldest take protected, the second, third and fourth are deleted. If
        // too many are protected, the folder stays over the limit.
        if (protected_take(*keep, p)) continue;
        --excess;
        std::error_code rm;
        // The excess was already lowered, so a file that cannot be removed costs no newer take its
        // place. remove answers false without an error when the file was already gone, hence the
        // two wordings below.
        if (fs::remove(p, rm) && !rm) {
            log::info(k_log_target, fmt::runtime(k_pruned_log), p.string());
        } else {
            log::warn(k_log_target, fmt::runtime(k_prune_failed_log), p.string(),
                      rm ? rm.message() : std::string("no such file"));
        }
    }
}

// The signed 64-bit decimal of a take name: an optional sign, then digits only.
std::optional<std::int64_t> parse_take_number(std::string_view s) {
    bool negative = false;
    // from_chars accepts a minus but no plus, so the sign is taken off here and only a minus is
    // put back. A sign with no digits behind it is refused by the empty check.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Read with the sign so that the most negative value does not overflow.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    std::int64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond 64 bits ends here as no value, for example 9223372036854775808, one above
    // the largest.
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An empty file is a success with no bytes; only a failed open or read is an error. The whole take
// is held in memory, as the form upload needs it.
Result<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + path.string());
    return bytes;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    return out + "\"";
}

// The store words a failed back-off its own way; the queue reports it as a
// later try that could not be written.
std::string later_error(const std::string& store_error) {
    const auto colon = store_error.find(": ");
    // Drops everything up to the first colon and space and puts the queue's prefix there instead:
    // "a: b: c" keeps "b: c". Text without that separator is kept whole.
    return std::string(k_later_error_prefix) +
           (colon == std::string::npos ? store_error : store_error.substr(colon + 2));
}

// False when nobody is signed in and also when another session has taken over, so a pass begun for
// one account does not go on under the next.
bool session_matches(lib::AppState& state, const std::string& token) {
    auto now = auth::require_session_token(state);
    return now && *now == token;
}

// The outcome is either an HTTP status, whatever its class, or a text for a request that got none.
// The caller decides from that alone whether the row is deleted, kept or tried later.
UploadOutcome send_upload(const api::HttpClient& client, const PassContext& context,
                          const config::RecordingUpload& row, std::string bytes) {
    auto req = api::authorized_request("POST", context.base_url + std::string(k_path_recordings), context.token);
    req.timeout = k_upload_timeout;
    req.form = std::vector<api::FormPart>{
        {"file", std::move(bytes), std::string(k_upload_file_name), std::string(k_upload_content_type)},
        {"kind", row.kind, std::nullopt, std::nullopt},
        {"id", row.item_id, std::nullopt, std::nullopt},
        {"meta", row.meta, std::nullopt, std::nullopt},
    };
    auto answer = client.send(req);
    if (answer) return static_cast<std::uint16_t>(answer->status);
    // Only the status counts: an answer whose body failed still answered.
    if (answer.error().status) return static_cast<std::uint16_t>(*answer.error().status);
    return std::string(k_upload_error_prefix) + answer.error().describe();
}

// Tells whether the row's history entry was deleted on the server, in which case its audio must
// not be sent any more. A snippet row names that entry by its own id, a backfilled row by the hint
// found when it was matched.
bool row_is_void(db::Connection& conn, const config::RecordingUpload& row) {
    if (row.kind == k_kind_snippet && config::server_row_deleted(conn, row.item_id)) return true;
    return row.hint && config::server_row_deleted(conn, *row.hint);
}

void backfill_once(lib::AppState& state, const PassContext& context) {
    // Returning before the flag is looked at leaves the backfill open for a later run that does
    // know the folder.
    if (!context.folder) return;
    state.with_db([&](db::Connection& conn) {
        if (config::get_flag(conn, config::k_key_recordings_backfill_done)) return;
        const std::size_t queued = backfill_recordings(conn, *context.folder, context.base);
        log::info(k_log_target, fmt::runtime(k_backfill_log), queued);
        if (auto marked = config::set_flag(conn, config::k_key_recordings_backfill_done); !marked)
            log::warn(k_log_target, fmt::runtime(k_backfill_mark_failed_log), marked.error());
    });
}


// The recordings folder, made if missing; logged when it cannot be.
std::optional<fs::path> ensure_folder(const AppHandle& app) {
    auto folder = recordings_folder(app);
    if (!folder) {
        log::warn(k_log_target, fmt::runtime(k_no_data_dir_log), folder.error());
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) {
        log::warn(k_log_target, fmt::runtime(k_mkdir_failed_log), folder->string(), ec.message());
        return std::nullopt;
    }
    return *folder;
}

// Writes an encoded take as a new take file, logs it and prunes the folder.
std::optional<fs::path> save_into(const AppHandle& app, const fs::path& folder, std::span<const std::uint8_t> bytes) {
    // The time is read once, so a failed write is logged with the first name that was tried for
    // it.
    const std::int64_t now = clock::now_ms();
    auto written = write_take_file(folder, now, bytes);
    if (!written) {
        log::warn(k_log_target, fmt::runtime(k_write_failed_log), (folder / take_file_name(now)).string(),
                  written.error());
        return std::nullopt;
    }
    const fs::path path = std::move(*written);
    log::info(k_log_target, fmt::runtime(k_saved_log), path.string(), bytes.size());
    prune_folder(app.state<lib::AppState>(), folder, path);
    return path;
}

// A take written to disk while it is still being recorded. It owns the descriptor and, until keep
// succeeds, the file as well: destroying it earlier deletes the file, so an abandoned or failed
// recording leaves no take behind.
class LiveTakeFile final : public audio::capture::TakeSink {
public:
    LiveTakeFile(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    ~LiveTakeFile() override {
        if (m_fd >= 0) ::close(m_fd);
        if (m_kept) return;
        std::error_code ec;
        fs::remove(m_path, ec);
    }
    // Each page is synced as it is written, on the encoder's worker, so that
    // at the release only the last pages are left to reach the disk.
    Status write(std::span<const std::uint8_t> bytes) override {
        // The first failure sticks: later pages are refused with the same error, so the file
        // cannot get a hole in its middle, and keep reports that error at the end.
        if (!m_status) return m_status;
        m_status = write_all(m_fd, bytes);
        if (m_status && ::fdatasync(m_fd) != 0) m_status = fail(errno_text());
        return m_status;
    }
    // Every write was synced with its size, and the name since the open:
    // what a reader needs is on disk already, and the release pays for the
    // last pages' sync alone.
    Result<fs::path> keep() override {
        Status synced = m_status;
        // The descriptor is given up before the close, so the destructor does not close it again,
        // even when this close fails. On failure m_kept stays false and the destructor removes the
        // file.
        if (const int fd = std::exchange(m_fd, -1); ::close(fd) != 0 && synced) synced = fail(errno_text());
        if (!synced) {
            log::warn(k_log_target, fmt::runtime(k_write_failed_log), m_path.string(), synced.error());
            return fail(synced.error());
        }
        // It keeps the name it got at the start, whose folder entry is on
        // disk since then: a rename now would cost the release a second sync.
        m_kept = true;
        return m_path;
    }

private:
    fs::path m_path;
    int m_fd = -1;
    Status m_status;
    bool m_kept = false;
};
}  // namespace

// ---- Saved takes ----

Result<fs::path> recordings_folder(const AppHandle& app) {
    const fs::path& data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fail(std::string(k_data_dir_unknown));
    return data_dir / k_folder_name;
}

// Makes a path fit for JSON and database text by a round trip through the JSON writer. Well-formed
// UTF-8 comes back unchanged; a path with malformed bytes comes back different and no longer opens
// the file.
std::string lossy_path_text(const fs::path& path) {
    // The JSON writer already replaces every malformed sequence with U+FFFD.
    const std::string quoted =
        nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

bool is_saved_take_name(const fs::path& file_name) {
    const std::string name = file_name.string();
    // Comparing the name with its lossy form rejects names that are not valid UTF-8, since their
    // stored text could not lead back to the file.
    return lossy_path_text(file_name) == name && name.starts_with(k_take_prefix) && name.ends_with(k_take_suffix);
}

std::optional<std::pair<fs::path, std::int64_t>> parse_take_file_name(const fs::path& path) {
    const fs::path file_name = path.filename();
    if (!is_saved_take_name(file_name)) return std::nullopt;
    const std::string name = file_name.string();
    // The name must be longer than prefix and suffix together. Otherwise there is no number
    // between them, and if the two overlapped the length below would wrap round.
    if (name.size() <= k_take_prefix.size() + k_take_suffix.size()) return std::nullopt;
    auto ms = parse_take_number(
        std::string_view(name).substr(k_take_prefix.size(), name.size() - k_take_prefix.size() - k_take_suffix.size()));
    if (!ms) return std::nullopt;
    return std::make_pair(path, *ms);
}

std::optional<fs::path> save_take_recording(const AppHandle& app, std::span<const float> samples,
                                            std::uint32_t sample_rate, std::uint16_t channels) {
    auto folder = ensure_folder(app);
    if (!folder) return std::nullopt;
    auto bytes = audio::capture::encode_ogg_opus(samples, sample_rate, channels);
    if (!bytes) {
        log::warn(k_log_target, fmt::runtime(k_encode_failed_log), bytes.error());
        return std::nullopt;
    }
    return save_into(app, *folder, *bytes);
}

std::optional<fs::path> save_take_stream(const AppHandle& app, std::span<const std::uint8_t> bytes) {
    auto folder = ensure_folder(app);
    if (!folder) return std::nullopt;
    return save_into(app, *folder, bytes);
}

std::unique_ptr<audio::capture::TakeSink> open_live_take_file(const AppHandle& app) {
    auto folder = ensure_folder(app);
    if (!folder) return nullptr;
    const std::int64_t start = clock::now_ms();
    constexpr int k_names_tried = 1000;
    for (int i = 0; i < k_names_tried; ++i) {
        fs::path path = *folder / take_file_name(start + i);
        // O_EXCL makes the open fail when the name exists, so an earlier take is not overwritten
        // and the loop tries the next millisecond.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            log::warn(k_log_target, fmt::runtime(k_write_failed_log), path.string(), errno_text());
            return nullptr;
        }
        // The new name reaches the disk now, and the folder is pruned now,
        // while the take is recorded rather than at its release.
        sync_folder(*folder);
        prune_folder(app.state<lib::AppState>(), *folder, path);
        return std::make_unique<LiveTakeFile>(std::move(path), fd);
    }
    return nullptr;
}

// Prefers the file written during the recording and falls back to the full stream held in memory,
// so a disk error midway does not by itself lose the take.
std::optional<fs::path> keep_live_take(const AppHandle& app, audio::capture::FinishedTake& take) {
    if (take.sink) {
        auto kept = take.sink->keep();
        if (kept) {
            log::info(k_log_target, fmt::runtime(k_saved_log), kept->string(), take.stream.size());
            return *kept;
        }
        // Destroying the sink deletes its incomplete file before the stream is saved as a new
        // take; otherwise both would lie in the folder.
        take.sink.reset();
    }
    return save_take_stream(app, take.stream);
}

// ---- What became of a take ----

Metadata base_metadata(std::string_view app_version) {
    Metadata meta = Metadata::object();
    meta[std::string(k_meta_app_version)] = app_version;
    meta[std::string(k_meta_platform)] = k_platform;
    meta[std::string(k_meta_source)] = k_source;
    return meta;
}

// Malformed UTF-8 in a value is replaced rather than thrown on, which matters because texts from a
// run end up in this metadata.
std::string metadata_text(const Metadata& meta) {
    return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The metadata is built from m_app, so m_app has to be declared before m_meta in the class. The
// recording time is the moment this record is created, not the moment it is queued.
TakeUpload::TakeUpload(AppHandle app, std::optional<fs::path> path)
    : m_app(std::move(app)), m_path(std::move(path)), m_meta(base_metadata(m_app->context().identity.version)) {
    m_meta[std::string(k_meta_recorded_at)] = clock::now_ms();
}

// Emptying the other record's path is what makes it inert: its destructor finds no path and queues
// nothing, so a moved take is queued once.
TakeUpload::TakeUpload(TakeUpload&& other) noexcept
    : m_app(std::move(other.m_app)),
      m_path(std::exchange(other.m_path, std::nullopt)),
      m_history_row(other.m_history_row),
      m_meta(std::move(other.m_meta)) {}

TakeUpload::~TakeUpload() {
    try {
        process_recordings_queue(*this);
    } catch (...) {
        // A release must not end the run that owns the record.
    }
}

void TakeUpload::set_text(std::string_view key, std::string_view value) { m_meta[std::string(key)] = value; }
void TakeUpload::set_int(std::string_view key, std::int64_t value) { m_meta[std::string(key)] = value; }
void TakeUpload::set_outcome_reason(std::string_view code) { set_text(k_meta_reason, code); }
void TakeUpload::set_history_row(std::int64_t id) { m_history_row = id; }

void process_recordings_queue(TakeUpload& take) {
    // The path is taken out first, so a second call, such as the one from the destructor after an
    // explicit one, does nothing. This holds even when sharing is off or the queueing fails.
    auto path = std::exchange(take.m_path, std::nullopt);
    if (!path || !take.m_app) return;
    auto& state = take.m_app->state<lib::AppState>();
    state.with_db([&](db::Connection& conn) {
        const auto settings = config::load_app_config(conn);
        if (!settings.share_recordings) return;
        Metadata& meta = take.m_meta;
        if (!meta.contains(k_meta_language_setting)) meta[std::string(k_meta_language_setting)] = settings.language;

        config::RecordingUpload row;
        row.path = lossy_path_text(*path);
        std::optional<std::string> server_id;
        // A take whose history row has a server id is sent as that snippet. One without a row or
        // without a server id goes as a failed take under a fresh id, with a general reason unless
        // the run set its own.
        if (take.m_history_row) server_id = config::server_id_for_row(conn, *take.m_history_row);
        if (server_id) {
            row.kind = k_kind_snippet;
            row.item_id = *server_id;
        } else {
            if (!meta.contains(k_meta_reason)) meta[std::string(k_meta_reason)] = k_reason_error;
            row.kind = k_kind_failed;
            row.item_id = ulid::generate();
        }
        row.meta = metadata_text(meta);
        if (auto queued = config::enqueue_upload(conn, row); !queued)
            log::warn(k_log_target, fmt::runtime(k_queue_failed_log), queued.error());
    });
}

// Queues the takes already in the folder, oldest first, and answers how many were accepted. Files
// whose names hold no valid number are passed over, and one row that cannot be queued does not
// stop the others.
std::size_t backfill_recordings(db::Connection& conn, const fs::path& folder, const Metadata& base) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::vector<std::pair<fs::path, std::int64_t>> takes;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto parsed = parse_take_file_name(it->path())) takes.push_back(std::move(*parsed));
    }
    std::stable_sort(takes.begin(), takes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    std::size_t queued = 0;
    for (const auto& [path, ms] : takes) {
        const std::string text = lossy_path_text(path);
        const auto match = config::match_recording_to_history(conn, text, ms, k_backfill_window_ms);

        Metadata meta = base;
        meta[std::string(k_meta_recorded_at)] = ms;
        // The name is rebuilt from the number, so a file whose number was written with a plus sign
        // is reported without it.
        meta[std::string(k_meta_file_name)] = take_file_name(ms);
        if (match) {
            meta[std::string(k_meta_hint_snippet_id)] = match->first;
            meta[std::string(k_meta_hint_delta_ms)] = match->second;
        }
        config::RecordingUpload row;
        row.path = text;
        row.kind = k_kind_backfill;
        row.item_id = fmt::format("{}{}", k_take_prefix, ms);
        // The hint is stored on the row as well as in the metadata, because row_is_void checks it
        // before the upload.
        if (match) row.hint = match->first;
        row.meta = metadata_text(meta);
        if (auto done = config::enqueue_upload(conn, row); done) ++queued;
        else log::warn(k_log_target, fmt::runtime(k_backfill_queue_failed_log), done.error());
    }
    return queued;
}

// ---- The upload queue ----

bool notice_seen(lib::AppState& state) {
    return state.with_db([](db::Connection& conn) {
        return config::load_app_config(conn).share_recordings &&
               config::get_flag(conn, config::k_key_recordings_notice_seen);
    });
}

std::string outcome_debug(const UploadOutcome& outcome) {
    if (const auto* status = std::get_if<std::uint16_t>(&outcome)) return fmt::format("Ok({})", *status);
    return "Err(" + debug_quoted(std::get<std::string>(outcome)) + ")";
}

std::string stop_debug(const std::optional<std::string>& reason) {
    return reason ? "Some(" + debug_quoted(*reason) + ")" : std::string("None");
}

// Sends due rows one at a time until none is left, a stop is requested or a reason to end the pass
// comes up. The summary has no reason when the queue simply ran dry or the thread is stopping.
PassSummary run_upload_pass(lib::AppState& state, const PassContext& context, const std::stop_token& stop) {
    PassSummary summary;
    auto stop_with = [&](std::string_view reason) {
        summary.stopped = std::string(reason);
        return summary;
    };
    if (!notice_seen(state)) return stop_with(k_stop_off);
    backfill_once(state, context);

    while (!stop.stop_requested()) {
        // Asked again for each row, since the user may turn sharing off or sign out while a long
        // pass is running.
        if (!notice_seen(state)) return stop_with(k_stop_off);
        if (!session_matches(state, context.token)) return stop_with(k_stop_signed_out);

        auto next = state.with_db([](db::Connection& conn) { return config::next_due_upload(conn, clock::now_ms()); });
        if (!next) {
            log::warn(k_log_target, fmt::runtime(k_queue_read_failed_log), next.error());
            return stop_with(k_stop_queue);
        }
        if (!*next) return summary;
        const config::RecordingUpload row = std::move(**next);

        bool is_void = state.with_db([&](db::Connection& conn) { return row_is_void(conn, row); });
        std::string bytes;
        if (!is_void) {
            auto read = read_whole_file(row.path);
            // A take that can no longer be read, for example because it was pruned, can never be
            // sent, so its row is dropped like a void one.
            if (read) bytes = std::move(*read);
            else is_void = true;
        }
        if (is_void) {
            auto done = state.with_db([&](db::Connection& conn) { return config::delete_upload(conn, row.path); });
            if (!done) {
                // The same void row would come straight back: wait for the next pass.
                log::warn(k_log_target, fmt::runtime(k_queue_update_failed_log), done.error());
                return stop_with(k_stop_queue);
            }
            ++summary.dropped;
            // Nothing was sent for this row, so the pause between uploads is skipped.
            continue;
        }

        const UploadOutcome outcome = send_upload(state.http_client, context, row, std::move(bytes));
        // Counts the current try as failed in advance; the value is used only in the branches
        // where it did fail.
        const std::int64_t failures = row.attempts + 1;
        std::optional<std::string_view> stop_reason;
        Status update;
        state.with_db([&](db::Connection& conn) {
            auto done = [&] { update = config::delete_upload(conn, row.path); };
            auto later = [&] {
                auto b = config::back_off_upload(conn, row.path, clock::now_ms());
                if (!b) update = fail(later_error(b.error()));
            };
            const auto* status = std::get_if<std::uint16_t>(&outcome);
            if (status && *status >= 200 && *status <= 299) {
                ++summary.sent;
                done();
            } else if (status && (*status == 400 || *status == 413 || *status == 415)) {
                log::warn(k_log_target, fmt::runtime(k_refused_log), row.kind, outcome_debug(outcome));
                ++summary.dropped;
                done();
            } else if (status && *status == 401) {
                stop_reason = k_stop_signed_out;
            } else if (failures > k_max_failed_attempts) {
                log::warn(k_log_target, fmt::runtime(k_given_up_log), row.kind, failures);
                ++summary.dropped;
                done();
            } else if (status && *status == 404) {
                later();
            } else {
                log::info(k_log_target, fmt::runtime(k_backing_off_log), outcome_debug(outcome));
                later();
                stop_reason = k_stop_backoff;
            }
        });
        if (!update) {
            log::warn(k_log_target, fmt::runtime(k_queue_update_failed_log), update.error());
            // Left as it was, the row is due again at once: another upload of
            // the same take, every pause, for as long as the store fails.
            if (!stop_reason) stop_reason = k_stop_queue;
        }
        if (stop_reason) return stop_with(*stop_reason);
        if (!clock::sleep_unless_stopped(context.pause, stop)) break;
    }
    return summary;
}

void run_upload_queue(const AppHandle& app, std::stop_token stop) {
    auto& state = app.state<lib::AppState>();
    const Metadata base = base_metadata(app.context().identity.version);
    std::optional<fs::path> folder;
    if (auto f = recordings_folder(app)) folder = std::move(*f);

    // The sleep answers false once a stop is requested, so shutdown does not have to wait for the
    // delay to run out.
    if (!clock::sleep_unless_stopped(k_start_delay, stop)) return;
    const auto settings = auth::load_session_config(state);
    // Brings up the main window at most once per run, and only for a signed-in user who finished
    // the onboarding, shares recordings and has not seen the notice. Until it is seen, each pass
    // ends at once.
    const bool prompt = settings.onboarding_completed && settings.share_recordings &&
                        auth::in_session_form(settings.api_key) && !state.with_db([](db::Connection& conn) {
                            return config::get_flag(conn, config::k_key_recordings_notice_seen);
                        });
    if (prompt) lib::show_main_window(app);

    // The wait comes before the pass, so the first upload follows the start delay plus one full
    // interval.
    while (clock::sleep_unless_stopped(k_pass_interval, stop)) {
        // Token and base address are read afresh for each pass, so a new sign-in is picked up
        // without a restart. While signed out the loop merely waits for the next interval.
        auto token = auth::require_session_token(state);
        if (!token) continue;
        const PassContext context{base, api::api_base_url(), std::move(*token), folder, k_row_pause};
        const PassSummary summary = run_upload_pass(state, context, stop);
        if (summary.sent + summary.dropped != 0)
            log::info(k_log_target, fmt::runtime(k_summary_log), summary.sent, summary.dropped,
                      stop_debug(summary.stopped));
    }
}

// The thread holds its own copy of the app handle. The caller must keep the returned jthread:
// destroying it requests the stop and joins, which can last as long as an upload in progress,
// since the request itself does not see the stop token.
std::jthread start_upload_queue(const AppHandle& app) {
    return std::jthread(
        threads::guarded_entry([app](std::stop_token stop) { run_upload_queue(app, std::move(stop)); }));
}

}  // namespace vesk_lib::recordings
