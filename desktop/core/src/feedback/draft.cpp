/*
 * Checks and stores attachments in one process-wide list, whether they arrive as front-end uploads
 * or as files dropped on the window. Both routes end in add_to_draft, which decides on type, size
 * and count while the draft's mutex is held. Dropped paths first wait in a queue with its own
 * mutex, emptied by a single detached thread, so slow file reads hold neither lock. with_draft's
 * mutex is not recursive, so an operation passed to it must not call functions that lock for
 * themselves, such as draft_infos or take_draft.
 */
#include "feedback/draft.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <filesystem>

#include "app/dispatcher.h"
#include "logging.h"
#include "slots/slots.h"
#include "util/detached_thread.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/ulid.h"
#include "util/unicode_class.h"

namespace vesk_lib::feedback_capture {
namespace {

using vesk::shell::Answer;

constexpr std::uint64_t k_mib = 1'048'576;

// Takes a decoded code point, not a byte: 0x80 to 0x9F also occur as continuation bytes inside
// ordinary UTF-8 characters, and a bytewise test would tear those apart.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The division drops any remainder, so limits should stay whole multiples of k_mib: 10,485,760
// gives "too_large:10".
std::string too_large(std::uint64_t limit) { return std::string(k_too_large_prefix) + std::to_string(limit / k_mib); }

// The bytes read as UTF-8, each malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // decode_lenient moves pos past what it read, which is why the loop has no step of its own.
    // The text can outgrow the reserved size, since one bad byte becomes the three bytes of
    // U+FFFD.
    for (std::size_t pos = 0; pos < bytes.size();) text::push_utf8(out, text::decode_lenient(bytes, pos));
    return out;
}

// Read failures are reported by the kind of input/output error, as the
// front end shows them after "read: ".
std::string read_error(int err) {
    // Stays in place for an errno not listed below, so EIO reads "read: other error", the same
    // text as k_read_failed_error.
    std::string_view kind = "other error";
    switch (err) {
        case ENOENT: kind = "entity not found"; break;
        case EACCES:
        case EPERM: kind = "permission denied"; break;
        case EISDIR: kind = "is a directory"; break;
        case ENOTDIR: kind = "not a directory"; break;
        case ENOMEM: kind = "out of memory"; break;
        case EINTR: kind = "operation interrupted"; break;
        default: break;
    }
    std::string text;
    text.reserve(k_read_error_prefix.size() + kind.size());
    text.append(k_read_error_prefix).append(kind);
    return text;
}

// One dropped file added to the draft, or the error text that says why not.
Status add_one_dropped(const std::string& path_text) {
    const std::filesystem::path path(path_text);
    const std::string name = lossy_utf8(path.filename().native());
    // The type comes from the name alone, before the disk is touched. A folder called "shots" is
    // therefore refused as an unsupported type, while one called "shots.png" gets as far as the
    // directory check below.
    const auto mime = mime_for_extension(name);
    if (!mime) return fail(std::string(k_unsupported_type_error));
    const auto limit = size_limit_for_mime(*mime);

    // Opened once and checked through the descriptor, so the file checked is
    // the file read. Without blocking: opening a named pipe would otherwise
    // wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(read_error(errno));
    // Closes the descriptor on every return from here on, including the early refusals.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(read_error(errno));
    // Opening a directory read-only succeeds, so no errno reports it and the code is supplied by
    // hand.
    if (S_ISDIR(st.st_mode)) return fail(read_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string(k_not_regular_error));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return fail(std::string(k_empty_file_error));
    // Must come before the buffer is allocated, as the size decides how much memory is claimed. A
    // file of exactly the limit passes.
    if (limit && size > *limit) return fail(too_large(*limit));
    // The draft's count is checked again when the file is added; here it
    // only spares reading a file that cannot go in.
    if (draft_infos().size() >= k_max_attachments) return fail(std::string(k_too_many_error));

    // At most the size checked: a file that grows meanwhile is cut there.
    std::string data(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    // One read may deliver less than asked for, so the loop goes on from the bytes already there.
    // A read interrupted by a signal is simply tried again.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(read_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero filling when the file shrank after the check: 5000 bytes expected and 3000
    // read leaves 3000. If nothing was read, add_to_draft refuses it as empty.
    data.resize(got);
    auto added = with_draft([&](FeedbackDraft& d) {
        return add_to_draft(d, AttachmentRole::file, name, *mime, std::move(data), std::nullopt, false);
    });
    if (!added) return fail(std::move(added.error()));
    return {};
}

Json infos_json(const std::vector<AttachmentInfo>& infos) {
    Json list = Json::array();
    for (const auto& info : infos) list.push_back(info_json(info));
    return list;
}

// The body is the file's bytes, so everything said about it travels in headers. Only a missing
// body or an unusable type is refused here; other odd headers fall back to defaults, and the
// remaining checks are left to add_to_draft.
Answer add_command(lib::CommandCall& call) {
    const std::string* body = call.payload().raw();
    if (!body) return Answer::error(std::string(k_bad_request_error));
    const auto& headers = call.headers();
    const std::string name = percent_decode_name(header_value(headers, "x-name"));
    const AttachmentRole role = role_from_header(header_value(headers, "x-role"));

    const std::string mime_header = header_value(headers, "x-mime");
    // Drops parameters: "audio/ogg; codecs=opus" becomes "audio/ogg". Without a semicolon find
    // gives npos and the whole value stays. The view points into mime_header, which has to outlive
    // it.
    std::string_view mime = std::string_view(mime_header).substr(0, mime_header.find(';'));
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
    std::string type;
    // An accepted header type wins over the name. Otherwise the extension decides, so
    // "application/octet-stream" with "notes.log" is stored as "text/plain".
    if (size_limit_for_mime(mime)) {
        type = std::string(mime);
    } else if (auto by_name = mime_for_extension(name)) {
        type = std::move(*by_name);
    } else {
        return Answer::error(std::string(k_unsupported_type_error));
    }
    // An unreadable duration does not refuse the upload; it is stored as absent.
    const auto duration = duration_from_header(header_value(headers, "x-duration-ms"));

    // The body is copied once into the draft, outside the lock.
    std::string data = *body;
    auto added = with_draft(
        [&](FeedbackDraft& d) { return add_to_draft(d, role, name, type, std::move(data), duration, false); });
    if (!added) return Answer::error(added.error());
    return Answer::ok(info_json(*added));
}

}  // namespace

// Keep these words in step with role_from_header, which reads the same ones back.
std::string_view role_text(AttachmentRole role) {
    switch (role) {
        case AttachmentRole::voice: return "voice";
        case AttachmentRole::screenshot: return "screenshot";
        case AttachmentRole::recording: return "recording";
        case AttachmentRole::file: return "file";
    }
    return "file";
}

Json info_json(const AttachmentInfo& info) {
    Json out = Json::object();
    out["id"] = info.id;
    out["role"] = role_text(info.role);
    out["name"] = info.name;
    out["mime"] = info.mime;
    out["bytes"] = info.bytes;
    // The key is written even without a duration, as null.
    out["duration_ms"] = info.duration_ms ? Json(*info.duration_ms) : Json(nullptr);
    out["silent"] = info.silent;
    return out;
}

FeedbackDraft& draft() {
    static FeedbackDraft the_draft;
    return the_draft;
}

// Doubles as the test for accepted types: any image, audio or video subtype passes, while text and
// application types must match in full, so "text/html" has no limit and is refused.
std::optional<std::uint64_t> size_limit_for_mime(std::string_view mime) {
    const std::string_view top = mime.substr(0, mime.find('/'));
    if (top == "image" || top == "audio") return 10 * k_mib;
    if (top == "video") return 50 * k_mib;
    if (mime == "text/plain") return k_mib;
    if (mime == "application/pdf") return 10 * k_mib;
    return std::nullopt;
}

std::optional<std::string> mime_for_extension(std::string_view name) {
    // Only the last dot counts: "a.png.zip" is looked up as "zip" and finds nothing. "report." has
    // no extension, while ".png" counts as an image.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = text::ascii_lower(c);
    struct Row {
        std::string_view ext;
        std::string_view mime;
    };
    // Extensions must be lower case here, because the name's is lowered before comparing. Each
    // type also needs a limit in size_limit_for_mime, or add_to_draft refuses it.
    static constexpr Row k_types[] = {
        {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"webp", "image/webp"},      {"mov", "video/quicktime"},
        {"mp4", "video/mp4"},         {"webm", "video/webm"},      {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},        {"wav", "audio/wav"},        {"m4a", "audio/mp4"},
        {"pdf", "application/pdf"},   {"txt", "text/plain"},       {"log", "text/plain"},
    };
    for (const Row& row : k_types)
        if (row.ext == ext) return std::string(row.mime);
    return std::nullopt;
}

std::string clean_name(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    // Counts kept code points, not bytes, so 80 two-byte letters fill 160 bytes and removed
    // control characters use up none of the allowance.
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < name.size() && chars < k_max_name_chars;) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_lenient(name, pos);
        if (is_control(cp)) continue;
        // Copies the original bytes rather than encoding cp again, so malformed input would stay
        // malformed. Both callers here pass names that went through lossy_utf8.
        kept.append(name.substr(start, pos - start));
        ++chars;
    }
    return kept;
}

Result<AttachmentInfo> add_to_draft(FeedbackDraft& draft, AttachmentRole role, std::string_view name,
                                    std::string_view mime, std::string data, std::optional<std::uint64_t> duration_ms,
                                    bool silent) {
    const auto limit = size_limit_for_mime(mime);
    if (!limit) return fail(std::string(k_unsupported_type_error));
    if (data.empty()) return fail(std::string(k_empty_file_error));
    if (data.size() > *limit) return fail(too_large(*limit));

    // A voice note or recording replaces the earlier one of its role, but
    // only once the count that would remain is known to leave room: a
    // refused add must leave a restored draft, which may hold more than the
    // limit, exactly as it was.
    const bool replaces = role == AttachmentRole::voice || role == AttachmentRole::recording;
    const auto same_role = [role](const Attachment& a) { return a.info.role == role; };
    const std::size_t replaced = replaces ? static_cast<std::size_t>(std::ranges::count_if(draft.items, same_role)) : 0;
    // With six items, one of them a voice note, a new voice note counts 6 - 1 = 5 and goes in,
    // while a new file counts 6 and is refused. In a restored draft of eight, a new voice note
    // counts 7, so it is refused and the old one stays.
    if (draft.items.size() - replaced >= k_max_attachments) return fail(std::string(k_too_many_error));
    if (replaced > 0) std::erase_if(draft.items, same_role);

    Attachment item;
    item.info.id = ulid::generate();
    item.info.role = role;
    item.info.name = clean_name(name);
    item.info.mime = std::string(mime);
    // Has to be read before data is moved into the item below.
    item.info.bytes = data.size();
    item.info.duration_ms = duration_ms;
    item.info.silent = silent;
    item.data = std::move(data);
    draft.items.push_back(std::move(item));
    return draft.items.back().info;
}

std::vector<Attachment> take_draft() {
    // Moves the list out without copying attachment bytes and leaves a properly empty one, so adds
    // made during a send start a new draft.
    return with_draft([](FeedbackDraft& d) { return std::exchange(d.items, {}); });
}

void restore_draft(FeedbackDraft& draft, std::vector<Attachment> taken) {
    // Room is made before any item moves: if this allocation throws, the draft still holds its
    // items. With A and B taken and C added since, the result is A, B, C, even if that means two
    // voice notes.
    taken.reserve(taken.size() + draft.items.size());
    for (auto& item : draft.items) taken.push_back(std::move(item));
    draft.items = std::move(taken);
}

std::vector<AttachmentInfo> draft_infos() {
    return with_draft([](FeedbackDraft& d) {
        std::vector<AttachmentInfo> infos;
        infos.reserve(d.items.size());
        // Copies the descriptions only, so listing the draft does not duplicate megabytes of data
        // under the lock.
        for (const auto& item : d.items) infos.push_back(item.info);
        return infos;
    });
}

std::optional<Attachment> copy_attachment(std::string_view id) {
    // Answers a full copy, as a reference into the list could dangle once the lock is released and
    // another thread removes the item.
    return with_draft([id](FeedbackDraft& d) -> std::optional<Attachment> {
        for (const auto& item : d.items)
            if (item.info.id == id) return item;
        return std::nullopt;
    });
}

bool remove_from_draft(std::string_view id) {
    return with_draft([id](FeedbackDraft& d) {
        return std::erase_if(d.items, [id](const Attachment& a) { return a.info.id == id; }) > 0;
    });
}

void clear_draft() {
    // The data are freed after the lock is let go.
    std::vector<Attachment> dropped = take_draft();
}

namespace {

// A refused file does not stop the ones after it. The event goes out once per drop even with an
// empty error list, which is how a drop that fully succeeded is announced. The errors follow path
// order but do not name their file.
void add_dropped_now(const vesk::shell::AppHandle& app, const std::vector<std::string>& paths) {
    Json errors = Json::array();
    for (const auto& path : paths) {
        auto added = add_one_dropped(path);
        if (added) continue;
        log::info(k_log_target, fmt::runtime(k_drop_failed_log), added.error());
        errors.push_back(added.error());
    }
    app.emit(std::string(k_draft_changed_event), errors);
}

// The drops waiting for the reader thread, in the order they came.
struct DropQueue {
    std::mutex mutex;
    std::deque<std::pair<vesk::shell::AppHandle, std::vector<std::string>>> waiting;
    // Guarded by the mutex like the list. True from the decision to start a reader until that
    // reader finds the list empty, which keeps it to one reader at a time.
    bool reading = false;
};

DropQueue& drop_queue() {
    static auto* const queue = new DropQueue;  // the reader may outlive the statics
    return *queue;
}

void read_drops() {
    DropQueue& queue = drop_queue();
    for (;;) {
        std::unique_lock lock(queue.mutex);
        // The emptiness test and the reset share one lock hold. Were they apart, a drop queued in
        // between would see a reader still active, start none, and be left waiting.
        if (queue.waiting.empty()) {
            queue.reading = false;
            return;
        }
        auto [app, paths] = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        // Released before the files are read, so the main thread can queue further drops without
        // waiting for the disk.
        lock.unlock();
        add_dropped_now(app, paths);
    }
}

}  // namespace

void add_dropped_file(const vesk::shell::AppHandle& app, const std::vector<std::string>& paths) {
    DropQueue& queue = drop_queue();
    {
        std::lock_guard lock(queue.mutex);
        queue.waiting.emplace_back(app, paths);
        // The active reader takes the lock again before it stops, so it will find this drop.
        if (queue.reading) return;
        queue.reading = true;
    }
    threads::spawn_detached(read_drops, [&queue](const std::system_error& e) {
        log::warn(k_log_target, fmt::runtime(k_drop_thread_failed_log), e.what());
        std::vector<std::pair<vesk::shell::AppHandle, std::vector<std::string>>> refused;
        {
            std::lock_guard lock(queue.mutex);
            // Takes the whole list, not just this call's drop: others may have queued behind it,
            // relying on the reader that failed to start.
            refused.assign(std::make_move_iterator(queue.waiting.begin()), std::make_move_iterator(queue.waiting.end()));
            queue.waiting.clear();
            // Lets the next drop try to start a thread again.
            queue.reading = false;
        }
        // Each drop still hears back, with nothing added.
        for (const auto& [app, paths] : refused)
            app.emit(std::string(k_draft_changed_event), Json(std::vector<std::string>(paths.size(), std::string(k_read_failed_error))));
    });
}

// Unescaping comes first because the escapes stand for bytes: "%C3%A9" is one letter only once
// both are joined. Names need this form, as header_value rejects bytes outside ASCII.
std::string percent_decode_name(std::string_view value) { return lossy_utf8(text::percent_decode(value)); }

// A missing or unknown role, or one in other letter case, counts as a plain file, which never
// replaces an earlier attachment.
AttachmentRole role_from_header(std::string_view value) {
    if (value == "voice") return AttachmentRole::voice;
    if (value == "screenshot") return AttachmentRole::screenshot;
    if (value == "recording") return AttachmentRole::recording;
    return AttachmentRole::file;
}

std::optional<std::uint64_t> duration_from_header(std::string_view value) {
    // from_chars takes no plus sign, so one is removed first: "+1500" gives 1500. "-5", "12ms",
    // "++5" and numbers beyond 64 bits give none.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return n;
}

std::string header_value(const vesk::shell::Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (!text::ascii_iequals(key, name)) continue;
        const bool printable = std::ranges::all_of(value, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 32 && b <= 126);
        });
        // The first header of that name decides. If its value is unprintable the answer is empty,
        // even when a later duplicate would be readable.
        return printable ? value : std::string();
    }
    return {};
}

void register_draft_commands() {
    lib::register_command("feedback_draft", [](lib::CommandCall&) { return Answer::ok(infos_json(draft_infos())); });
    lib::register_command("feedback_draft_add", add_command);
    lib::register_command("feedback_draft_bytes", [](lib::CommandCall& call) {
        auto found = copy_attachment(call.text("id"));
        if (!found) return Answer::error(std::string(k_not_found_error));
        // The data can be moved because found is this call's own copy; the draft keeps its item.
        return Answer::raw(std::move(found->data));
    });
    lib::register_command("feedback_draft_remove",
                          [](lib::CommandCall& call) { return Answer::ok(remove_from_draft(call.text("id"))); });
    lib::register_command("feedback_draft_clear", [](lib::CommandCall&) {
        clear_draft();
        return Answer::ok(nullptr);
    });
}

void install_drop_slot(const std::atomic<bool>& drops_on) {
    // The switch is captured by reference and read at each drop, so it must outlive the slot.
    // Drops that arrive while it is off are ignored without an event.
    slots::slots().add_dropped_files = [&drops_on](const vesk::shell::AppHandle& app,
                                                   const std::vector<std::string>& paths) {
        if (drops_on.load()) add_dropped_file(app, paths);
    };
}

}  // namespace vesk_lib::feedback_capture
