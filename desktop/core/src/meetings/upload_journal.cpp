/*
 * Keeps a per-meeting journal of upload steps and a queue of server copies to delete, both as text
 * files with one entry per line. A step goes through encode_up and append_up to the disk;
 * read_upload_state sends each line back through parse_up and apply in file order, so a later line
 * can override an earlier one. The delete queue shares the same appender, but under one mutex, and
 * expects a take, then the work, then a rewrite given the list that was taken. WakeSignal, reached
 * through UploaderHook, rouses the waiting upload task, and classify_response turns HTTP answers
 * into outcomes that failed_alone and outcome_text interpret.
 */
#include "meetings/upload_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "api/service.h"
#include "reporting/diagnostics.h"
#include "logging.h"
#include "util/file_write.h"
#include "util/json.h"
#include "util/json_text.h"
#include "util/strict_json.h"
#include "util/unicode_class.h"

namespace vesk_lib::meetings::uploader {
namespace {

using files::errno_text;

// Serialises every operation on ".server-deletes" in this process; the file
// is only ours, so no lock between processes is needed.
std::mutex& server_deletes_mutex() {
    static std::mutex mutex;
    return mutex;
}

// ---- Writing ----

struct Encoder {
    // A reference to the caller's object: visiting a record fills that object in place, and
    // encode_up dumps it afterwards. A new alternative in Up without an overload here does not
    // compile.
    Json& out;

    void operator()(const Up::Created& e) {
        out["ev"] = "created";
        // An absent language leaves the key out instead of writing null; the reader takes it as
        // nullable.
        if (e.lang) out["lang"] = *e.lang;
    }
    void operator()(const Up::Lang& e) {
        out["ev"] = "lang";
        out["lang"] = e.lang;
    }
    void operator()(const Up::Chunk& e) {
        out["ev"] = "chunk";
        out["ch"] = store::channel_text(e.ch);
        out["seq"] = e.seq;
        out["ok"] = e.ok;
    }
    void operator()(const Up::Ended&) { out["ev"] = "ended"; }
    void operator()(const Up::Rejected&) { out["ev"] = "rejected"; }
    void operator()(const Up::Gone&) { out["ev"] = "gone"; }
    void operator()(const Up::Parked&) { out["ev"] = "parked"; }
};

// Appends one whole line and flushes it to the disk. A line left without
// its line feed by a process killed mid-write is ended first, so it cannot
// swallow the line written now.
Status append_line(const std::filesystem::path& path, std::string_view line) {
    // Read access is needed for the look at the last byte below, and O_APPEND puts the write at
    // the end of the file wherever the descriptor's offset stands.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format(k_upload_state_error, errno_text(errno)));
    // Closes the descriptor on every return below, the error paths included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(fmt::format(k_upload_state_error, errno_text(errno)));
    std::string bytes;
    if (st.st_size > 0) {
        // Starts as a line feed, so a read that delivers no byte adds no separator.
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) < 0)
            return fail(fmt::format(k_upload_state_error, errno_text(errno)));
        // A file ending in the torn piece {"ev":"chu gets a line feed first, then the new line:
        // the piece fails to parse on its own and the new record stays readable. The separator
        // travels in the same buffer as the line.
        if (last != '\n') bytes.push_back('\n');
    }
    bytes.append(line);
    bytes.push_back('\n');
    if (auto written = files::write_all(fd, bytes); !written)
        return fail(fmt::format(k_upload_state_error, written.error()));
    // Success is answered only after the flush, so a caller may treat the step as recorded once
    // this returns without an error.
    if (::fsync(fd) != 0) return fail(fmt::format(k_upload_state_error, errno_text(errno)));
    return {};
}

// ---- Reading ----

constexpr std::array<std::string_view, 2> k_created_fields = {"ev", "lang"};
constexpr std::array<std::string_view, 2> k_lang_fields = {"ev", "lang"};
constexpr std::array<std::string_view, 4> k_chunk_fields = {"ev", "ch", "seq", "ok"};
constexpr std::array<std::string_view, 1> k_tag_only_fields = {"ev"};
constexpr std::string_view k_variants = "`created`, `lang`, `chunk`, `ended`, `rejected`, `gone`, `parked`";

// Picks the field list by which Record::open judges the members. Every tag not named here falls to
// the list with "ev" alone, so parse_up must turn away unknown tags before it calls this.
std::span<const std::string_view> fields_of(std::string_view ev) {
    if (ev == "created") return k_created_fields;
    if (ev == "lang") return k_lang_fields;
    if (ev == "chunk") return k_chunk_fields;
    return k_tag_only_fields;
}

Result<Up> read_chunk(const strict_json::Record& record) {
    Up::Chunk chunk;
    auto ch = record.required_string("ch");
    if (!ch) return fail(ch.error());
    auto channel = store::channel_from_text(*ch);
    if (!channel) return fail(fmt::format("unknown variant `{}`, expected `me` or `them`", *ch));
    chunk.ch = *channel;
    auto seq = record.required_i64("seq");
    if (!seq) return fail(seq.error());
    // The check runs on the 64-bit value before the cast: -1 and 4294967296 are refused instead of
    // wrapping to 4294967295 and 0, which would credit the line to another segment.
    if (*seq < 0 || *seq > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("invalid value: integer `{}`, expected u32", *seq));
    chunk.seq = static_cast<std::uint32_t>(*seq);
    auto ok = record.required_bool("ok");
    if (!ok) return fail(ok.error());
    chunk.ok = *ok;
    return Up{chunk};
}

// Folds one record into the state. The chain below ends without a final else, so a new alternative
// in Up compiles here but changes nothing except `parked` until it gets its own branch.
void apply(UploadJournalState& state, const Up& record) {
    // Assigned for every record, not just set: "parked" then "chunk" ends as false, "chunk" then
    // "parked" as true. This is also why Parked has no branch below.
    state.parked = std::holds_alternative<Up::Parked>(record.value);
    std::visit(
        [&state](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Up::Created>) {
                state.created = true;
                // Overwrites even with an absent language, so a "created" line without "lang"
                // clears what an earlier line had set.
                state.language = e.lang;
            } else if constexpr (std::is_same_v<T, Up::Lang>) {
                state.language = e.lang;
            } else if constexpr (std::is_same_v<T, Up::Chunk>) {
                // Keyed by channel and number together, so segment 3 of each track has its own
                // entry. A refused segment later confirmed, false then true, ends as true.
                state.chunks[{e.ch, e.seq}] = e.ok;
            } else if constexpr (std::is_same_v<T, Up::Ended>) {
                state.ended = true;
            } else if constexpr (std::is_same_v<T, Up::Rejected>) {
                state.rejected = true;
            } else if constexpr (std::is_same_v<T, Up::Gone>) {
                state.gone = true;
            }
        },
        record.value);
}

}  // namespace

std::string encode_up(const Up& record) {
    Json out = Json::object();
    std::visit(Encoder{out}, record.value);
    return json_text::dump_compact(out);
}

// Works in two passes: the object is first searched for "ev" alone, because the set of known
// fields depends on it, and is then opened again as a record with that set. A new kind of record
// needs its name in the test below, in k_variants and in fields_of, plus its own return.
Result<Up> parse_up(std::string_view line) {
    if (!text::is_valid_utf8(line)) return fail(std::string("invalid UTF-8"));
    auto doc = strict_json::Document::parse(line);
    if (!doc) return fail(doc.error());
    auto object = doc->root().as_object("internally tagged enum Up");
    if (!object) return fail(object.error());
    auto tag = object->find("ev");
    if (!tag) return fail(tag.error());
    if (!*tag) return fail(object->missing("ev"));
    auto ev = (*tag)->as_string();
    if (!ev) return fail(ev.error());
    if (*ev != "created" && *ev != "lang" && *ev != "chunk" && *ev != "ended" && *ev != "rejected" && *ev != "gone" &&
        *ev != "parked")
        return fail((*tag)->error(fmt::format("unknown variant `{}`, expected one of {}", *ev, k_variants)));
    auto record = strict_json::Record::open(object->as_value(), "internally tagged enum Up", fields_of(*ev));
    if (!record) return fail(record.error());
    if (*ev == "created") {
        auto lang = record->nullable_string("lang");
        if (!lang) return fail(lang.error());
        return Up{Up::Created{std::move(*lang)}};
    }
    if (*ev == "lang") {
        auto lang = record->required_string("lang");
        if (!lang) return fail(lang.error());
        return Up{Up::Lang{std::move(*lang)}};
    }
    if (*ev == "chunk") return read_chunk(*record);
    if (*ev == "ended") return Up{Up::Ended{}};
    if (*ev == "rejected") return Up{Up::Rejected{}};
    if (*ev == "gone") return Up{Up::Gone{}};
    // Only "parked" can be left here, since the test above has refused every unknown tag.
    return Up{Up::Parked{}};
}

Status append_up(const std::filesystem::path& folder, const Up& record) {
    return append_line(folder / k_upload_file_name, encode_up(record));
}

UploadJournalState read_upload_state(const std::filesystem::path& folder) {
    UploadJournalState state;
    auto bytes = files::read_whole(folder / k_upload_file_name);
    if (!bytes || !*bytes) return state;
    // Each line is decoded on its own: one torn or foreign byte costs its
    // line, never the record of what the server already has, which would
    // make the upload task create the meeting again and resend every chunk.
    files::for_each_line(**bytes, [&state](std::string_view line) {
        // A line that fails to parse never reaches apply, so it does not lift `parked` either.
        if (auto record = parse_up(line)) apply(state, *record);
    });
    return state;
}

// ---- The server-delete queue ----

Status append_server_delete(const std::filesystem::path& meetings_root, std::string_view id) {
    std::error_code error;
    std::filesystem::create_directories(meetings_root, error);
    if (error) return fail(error.message());
    // Held across the whole append, so it cannot fall between the read and the replacement in
    // rewrite_server_deletes, where the new id would be lost.
    const std::lock_guard lock(server_deletes_mutex());
    return append_line(meetings_root / k_server_deletes_file_name, id);
}

namespace {

// The caller must already hold server_deletes_mutex(); it is not recursive, so locking it again
// here would not work.
Result<std::vector<std::string>> read_server_deletes(const std::filesystem::path& meetings_root) {
    auto bytes = files::read_whole(meetings_root / k_server_deletes_file_name);
    // Unlike the upload journal, a failed read is an error here: taken as an empty queue, it would
    // let the rewrite drop ids that are still in the file.
    if (!bytes) return fail(fmt::format(k_upload_state_error, bytes.error()));
    std::vector<std::string> ids;
    // Carriage returns end a line with or without its line feed: a last line
    // a crash left without one gets it from the next append, and must be the
    // same line before and after, or the rewrite would not know it as taken.
    if (*bytes)
        files::for_each_line(**bytes, [&ids](std::string_view line) {
            while (line.ends_with('\r')) line.remove_suffix(1);
            if (!line.empty()) ids.emplace_back(line);
        });
    return ids;
}

}  // namespace

Result<std::vector<std::string>> take_server_deletes(const std::filesystem::path& meetings_root) {
    const std::lock_guard lock(server_deletes_mutex());
    return read_server_deletes(meetings_root);
}

Status rewrite_server_deletes(const std::filesystem::path& meetings_root, std::span<const std::string> taken,
                              std::span<const std::string> left) {
    const std::lock_guard lock(server_deletes_mutex());
    auto current = read_server_deletes(meetings_root);
    if (!current) return fail(current.error());
    // What was taken is worked off line by line; every line beyond it was
    // queued during the round and stays.
    std::vector<std::string> rest = std::move(*current);
    // Erases one occurrence per taken id, so a duplicate queued later survives. With A, B taken, B
    // left and the file now A, B, A, the rest is A and the new file reads B, A.
    for (const std::string& id : taken)
        if (auto at = std::ranges::find(rest, id); at != rest.end()) rest.erase(at);
    std::string text;
    for (const std::string& id : left) text.append(id).push_back('\n');
    for (const std::string& id : rest) text.append(id).push_back('\n');
    const std::filesystem::path path = meetings_root / k_server_deletes_file_name;
    if (text.empty()) {
        // An empty queue is stored as no file at all, and a file that is already missing counts as
        // success.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(fmt::format(k_upload_state_error, errno_text(errno)));
        return {};
    }
    if (auto replaced = files::replace_file(path, text); !replaced)
        return fail(fmt::format(k_upload_state_error, replaced.error()));
    return {};
}

// ---- The upload task's wake-up ----

void WakeSignal::wake() {
    {
        // Set under the mutex, so it cannot slip in between a waiter's check of the flag and its
        // going to sleep, which would lose the notification.
        const std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    m_cv.notify_all();
}

bool WakeSignal::wait_for_wake(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const bool woken = m_cv.wait_for(lock, timeout, [this] { return m_pending; });
    // Consumes the wake-up. Several given before one wait collapse into a single answer, so the
    // woken task has to look for all its work, not for one item.
    m_pending = false;
    return woken;
}

bool WakeSignal::wait_for_wake(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    std::unique_lock lock(m_mutex);
    // A wake-up already pending answers true even when a stop has been requested, so the caller
    // must check the stop token itself.
    const bool woken = m_cv.wait_for(lock, stop, timeout, [this] { return m_pending; });
    m_pending = false;
    return woken;
}

// The report's contents are not passed on; the waiter learns only that there is something to do.
void UploaderHook::chunk_closed(const ChunkReport&) { m_wake.wake(); }

void UploaderHook::finished(std::string_view) { m_wake.wake(); }

void UploaderHook::queue_server_delete(std::string_view meeting_id) {
    // The id is queued before the wake-up, so a task roused by it finds the entry in the file.
    if (auto queued = append_server_delete(m_root, meeting_id); !queued)
        log::warn(k_log_target, k_queue_delete_failed_line, queued.error());
    m_wake.wake();
}

// ---- Meeting folders ----

Result<std::vector<MeetingFolder>> meeting_folders(const std::filesystem::path& meetings_root) {
    std::error_code error;
    std::filesystem::directory_iterator entries(meetings_root, error);
    if (error) return fail(error.message());
    std::vector<MeetingFolder> folders;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::string name = it->path().filename().string();
        // The name alone decides: whatever ulid::decode accepts is listed, together with its
        // decoded value.
        if (auto parsed = ulid::decode(name)) folders.push_back({name, *parsed, meetings_root / name});
    }
    return folders;
}

// ---- Answers of the meetings API ----

UploadOutcome classify_response(api::HttpResult<api::Response> result) {
    // Guards the narrowing to 16 bits; a status outside the range becomes none instead of wrapping
    // to a different, plausible number.
    const auto status_of = [](long status) -> std::optional<std::uint16_t> {
        if (status < 0 || status > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
        return static_cast<std::uint16_t>(status);
    };
    if (!result) {
        const std::optional<std::uint16_t> status =
            result.error().status ? status_of(*result.error().status) : std::nullopt;
        diagnostics::record_request_failure(k_diagnostics_label, result.error().url, status, std::nullopt);
        // A broken-off answer is no answer, whatever status line came first.
        return {UploadOutcome::Failed{}};
    }
    const api::Response answer = std::move(*result);
    diagnostics::record_request_failure(k_diagnostics_label, answer.url, status_of(answer.status), std::nullopt);
    const long status = answer.status;
    if (status == 429) return {UploadOutcome::RetryLater{api::retry_after_secs(answer)}};
    if (status >= 200 && status <= 299) return {UploadOutcome::Ok{}};
    if (status == 400 || status == 413 || status == 415) return {UploadOutcome::Rejected{}};
    if (status == 409) return {UploadOutcome::Conflict{}};
    if (status == 404) return {UploadOutcome::Gone{}};
    if (status == 401) return {UploadOutcome::AuthRequired{}};
    // Takes in what no line above claimed, such as 403 or 500, and keeps the number, because
    // failed_alone and outcome_text tell an answered failure from an unanswered one by it.
    return {UploadOutcome::Failed{status_of(status)}};
}

bool failed_alone(const UploadOutcome& outcome) {
    const auto* failed = std::get_if<UploadOutcome::Failed>(&outcome.value);
    // Only Failed with a status can pass: Failed with 500 gives true, while Failed with 503,
    // Failed without a status and RetryLater all give false.
    if (!failed || !failed->status) return false;
    const std::uint16_t status = *failed->status;
    return status != 502 && status != 503 && status != 504;
}

std::string outcome_text(const UploadOutcome& outcome) {
    if (const auto* failed = std::get_if<UploadOutcome::Failed>(&outcome.value))
        return failed->status ? fmt::format("answered {}", *failed->status) : std::string("got no answer");
    if (std::holds_alternative<UploadOutcome::Conflict>(outcome.value)) return "answered 409";
    if (std::holds_alternative<UploadOutcome::Rejected>(outcome.value)) return "was refused";
    if (std::holds_alternative<UploadOutcome::Gone>(outcome.value)) return "answered 404";
    if (std::holds_alternative<UploadOutcome::AuthRequired>(outcome.value)) return "answered 401";
    if (std::holds_alternative<UploadOutcome::RetryLater>(outcome.value)) return "answered 429";
    // Reached by both Ok and Done.
    return "went through";
}

}  // namespace vesk_lib::meetings::uploader
