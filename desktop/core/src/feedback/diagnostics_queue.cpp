#include "feedback/diagnostics_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "api/body_text.h"
#include "app/state.h"
#include "config/history.h"
#include "reporting/diagnostics_switch.h"
#include "feedback/scrub.h"
#include "logging.h"
#include "meetings/meetings_state.h"
#include "slots/slots.h"
#include "util/detached_thread.h"
#include "util/file_write.h"
#include "util/strict_json.h"
#include "util/thread_name.h"
#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::diagnostics {
namespace {

constexpr std::chrono::milliseconds k_record_lock_wait{200};
constexpr std::size_t k_locale_chars = 20;
constexpr std::uint32_t k_count_ceiling = 0xFFFFFFFFu;

struct Queue {
    std::timed_mutex mutex;
    std::vector<Event> events;
    std::optional<std::filesystem::path> file;
    // Counts the changes; the file holds the queue as of `saved`.
    std::uint64_t changes = 0;
    std::uint64_t saved = 0;
    std::uint64_t writes = 0;  // files written whole
};

// Never destroyed: the writer thread may still wait on it while the process
// ends.
Queue& queue() {
    static auto* const q = new Queue;
    return *q;
}

// The writer's side: when the queue changed and whether a save is due.
// Lock order: the writer's file lock, then the queue lock, then this one.
struct Writer {
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    std::int64_t first_change_ms = 0;  // steady clock, of the oldest unsaved change
    std::int64_t last_change_ms = 0;
    std::int64_t retry_at_ms = 0;  // after a failed save, not before this
    bool running = false;
    bool failing = false;  // the last save failed; logged once until one succeeds
    // One save at a time, so two cannot race on the temporary file.
    std::timed_mutex file_mutex;
};

Writer& writer() {
    static auto* const w = new Writer;
    return *w;
}

// Set while this thread holds the queue lock, so that a record from inside
// it (an error logged or a crash while recording) gives up instead of
// waiting on a lock its own thread owns.
thread_local bool t_holds_queue = false;

struct Locale {
    std::mutex mutex;
    std::string value;
};

Locale& locale() {
    static Locale l;
    return l;
}

struct AppSlot {
    std::mutex mutex;
    std::optional<vesk::shell::AppHandle> app;
};

AppSlot& app_slot() {
    static AppSlot s;
    return s;
}

std::optional<vesk::shell::AppHandle> diagnostics_app() {
    std::lock_guard lock(app_slot().mutex);
    return app_slot().app;
}

const feedback::ScrubRule& digit_runs() {
    static const feedback::ScrubRule rule = feedback::compile_rule(R"(\d+)", "#", "digit pattern compiles");
    return rule;
}

std::string first_line(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(text::trim_unicode(line));
}

// A log line or an address may carry bytes that are not UTF-8 (a file
// name); the queue file and the upload are JSON, which cannot hold them.
std::string as_utf8(std::string_view bytes) { return api::decode_body_text(bytes, api::k_default_encoding); }

// The tail of at most the byte count, starting on a character boundary.
std::string keep_last_bytes(std::string text, std::size_t n) {
    if (text.size() <= n) return text;
    std::size_t start = text.size() - n;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

std::string log_tail(const std::optional<vesk::shell::AppHandle>& app) {
    if (!app) return {};
    const auto& dir = app->paths().log_dir;
    if (dir.empty()) return {};
    auto bytes = files::read_whole(dir / log::k_log_file_name);
    if (!bytes || !*bytes) return {};
    return keep_last_bytes(feedback::scrub_log_tail(as_utf8(**bytes)), k_log_bytes);
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json build_context(const std::optional<vesk::shell::AppHandle>& app, bool with_ids) {
    std::string locale_text;
    {
        std::unique_lock lock(locale().mutex, std::try_to_lock);
        if (lock.owns_lock()) locale_text = locale().value;
    }
    std::optional<std::string> meeting_id;
    std::optional<std::string> dictation_id;
    if (with_ids && app) {
        if (auto meetings = app->try_state<meetings::commands::MeetingsState>())
            meeting_id = meetings::commands::try_active_meeting_id(*meetings);
        if (auto state = app->try_state<lib::AppState>()) {
            std::unique_lock lock(state->config_mutex, std::try_to_lock);
            if (lock.owns_lock()) dictation_id = config::latest_server_id_with_audio(state->config.conn);
        }
    }
    nlohmann::json extra = {{"os", k_platform_os},
                            {"arch", k_platform_arch},
                            {"session_type", nullptr},
                            {"locale", locale_text},
                            {"meeting_id", optional_text(meeting_id)},
                            {"dictation_id", optional_text(dictation_id)}};
    return {{"app_version", app ? app->context().identity.version : std::string()}, {"extra", std::move(extra)}};
}

template <class J>
bool read_text(const J& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->template get<std::string>();
    return true;
}

template <class J>
bool read_unsigned(const J& object, const char* key, std::uint64_t limit, std::uint64_t& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return false;
    out = it->template get<std::uint64_t>();
    return out <= limit;
}

std::optional<Event> event_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    Event e;
    std::uint64_t count = 0;
    const auto context = j.find("context");
    if (!read_text(j, "kind", e.kind) || !read_text(j, "title", e.title) || !read_text(j, "top_frame", e.top_frame) ||
        !read_text(j, "message", e.message) || !read_text(j, "log", e.log) ||
        !read_unsigned(j, "count", k_count_ceiling, count) || !read_unsigned(j, "first_at", UINT64_MAX, e.first_at) ||
        !read_unsigned(j, "last_at", UINT64_MAX, e.last_at) || context == j.end() || !context->is_object())
        return std::nullopt;
    e.count = static_cast<std::uint32_t>(count);
    e.context = *context;
    return e;
}

}  // namespace

QueueLock::QueueLock() {
    queue().mutex.lock();
    t_holds_queue = true;
}

QueueLock::QueueLock(std::adopt_lock_t) { t_holds_queue = true; }

QueueLock::~QueueLock() {
    t_holds_queue = false;
    queue().mutex.unlock();
}

std::vector<Event>& QueueLock::events() { return queue().events; }
std::optional<std::filesystem::path>& QueueLock::file() { return queue().file; }

std::string truncate_utf8(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string event_to_file_json(const Event& e) {
    using nlohmann::json;
    return fmt::format(R"({{"kind":{},"title":{},"top_frame":{},"message":{},"count":{},"first_at":{},"last_at":{},"context":{},"log":{}}})",
                       json(e.kind).dump(), json(e.title).dump(), json(e.top_frame).dump(), json(e.message).dump(),
                       e.count, e.first_at, e.last_at, e.context.dump(), json(e.log).dump());
}

nlohmann::json event_to_value(const Event& e) {
    return {{"kind", e.kind},         {"title", e.title},       {"top_frame", e.top_frame},
            {"message", e.message},   {"count", e.count},       {"first_at", e.first_at},
            {"last_at", e.last_at},   {"context", e.context},   {"log", e.log}};
}

namespace {

void writer_loop();

// The writer's spells are real time, not the clock seam's: a test clock that
// stands still must not hold the queue's writes back for ever.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void start_writer(Writer& w) {
    if (w.running) return;
    w.running = true;
    threads::spawn_detached(writer_loop, [&w](const std::system_error&) {
        // The next change tries again; the exit's flush saves meanwhile.
        w.running = false;
    });
}

// Called with the queue lock held: a save is due within the bounds.
void note_change(std::int64_t now) {
    Writer& w = writer();
    std::lock_guard lock(w.mutex);
    if (!w.pending) w.first_change_ms = now;
    w.last_change_ms = now;
    w.pending = true;
    start_writer(w);
    w.wake.notify_one();
}

// When the pending save is due: after a quiet spell, or at the latest a
// fixed time after the first change it holds.
std::int64_t save_due(const Writer& w) {
    const auto due =
        std::min(w.last_change_ms + k_queue_quiet.count(), w.first_change_ms + k_queue_save_bound.count());
    return std::max(due, w.retry_at_ms);
}

void writer_loop() {
    threads::name_this_thread(k_queue_writer_thread);
    Writer& w = writer();
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.wake.wait(lock, [&] { return w.pending; });
        // Every change moves the quiet spell's end; the bound does not move.
        for (std::int64_t now = steady_ms(); now < save_due(w); now = steady_ms())
            w.wake.wait_for(lock, std::chrono::milliseconds(save_due(w) - now));
        lock.unlock();
        flush_queue();
        lock.lock();
    }
}

}  // namespace

void save_queue(QueueLock& lock) {
    ++queue().changes;
    if (lock.file()) note_change(steady_ms());
}

bool flush_queue(FlushWait wait) {
    if (t_holds_queue) return false;
    Writer& w = writer();
    const bool briefly = wait == FlushWait::briefly;
    std::unique_lock file_lock(w.file_mutex, std::defer_lock);
    if (briefly ? !file_lock.try_lock_for(k_record_lock_wait) : (file_lock.lock(), false)) return false;
    // The queue lock, held for one step at a time.
    const auto take_queue = [&]() -> std::optional<QueueLock> {
        std::unique_lock raw(queue().mutex, std::defer_lock);
        if (briefly ? !raw.try_lock_for(k_record_lock_wait) : (raw.lock(), false)) return std::nullopt;
        raw.release();
        return std::optional<QueueLock>(std::in_place, std::adopt_lock);
    };
    std::string bytes;
    std::filesystem::path path;
    std::uint64_t changes = 0;
    {
        auto lock = take_queue();
        if (!lock) return false;
        {
            std::lock_guard pending(w.mutex);
            w.pending = false;
        }
        if (!lock->file() || queue().saved == queue().changes) return true;
        path = *lock->file();
        changes = queue().changes;
        bytes = "[";
        for (std::size_t i = 0; i < lock->events().size(); ++i) {
            if (i) bytes += ',';
            bytes += event_to_file_json(lock->events()[i]);
        }
        bytes += ']';
    }
    const auto saved = files::replace_file(path, bytes);
    bool log_failure = false;
    {
        auto lock = take_queue();
        if (!lock) return false;
        std::lock_guard pending(w.mutex);
        if (saved) {
            ++queue().writes;
            if (lock->file() == path) queue().saved = std::max(queue().saved, changes);
            w.failing = false;
            w.retry_at_ms = 0;
        } else {
            // The file keeps the last whole queue; the change is tried again.
            log_failure = !w.failing;
            w.failing = true;
            const std::int64_t now = steady_ms();
            if (!w.pending) w.first_change_ms = w.last_change_ms = now;
            w.retry_at_ms = now + k_queue_save_bound.count();
            w.pending = true;
            start_writer(w);
            w.wake.notify_one();
        }
    }
    if (log_failure) log::warn(k_queue_log_target, fmt::runtime(k_queue_not_saved_log), saved.error());
    return saved.has_value();
}

void load_queue(QueueLock& lock, const std::filesystem::path& data_dir) {
    const auto path = data_dir / k_queue_file_name;
    lock.file() = path;
    lock.events().clear();
    // What the file holds is what is saved.
    queue().saved = queue().changes;
    auto bytes = files::read_whole(path);
    if (!bytes || !*bytes) return;
    // Copying and writing a value recurse once per level: a file nested deeper
    // than any queue (a damaged or foreign one) would overflow the stack at
    // every start, so it counts as malformed, as the strict reader's rule has it.
    std::size_t deepest = 0;
    const auto parsed = nlohmann::json::parse(
        **bytes,
        [&deepest](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            deepest = std::max(deepest, static_cast<std::size_t>(depth));
            return true;
        },
        false);
    if (deepest > strict_json::k_max_depth || !parsed.is_array()) return;
    std::vector<Event> loaded;
    loaded.reserve(parsed.size());
    for (const auto& item : parsed) {
        auto event = event_from_json(item);
        if (!event) return;
        loaded.push_back(std::move(*event));
    }
    lock.events() = std::move(loaded);
}

void record_event(std::string_view kind, std::string_view title, std::string_view top_frame,
                  std::string_view message, bool with_ids, std::uint64_t now_ms) {
    if (!error_reports_on() || t_holds_queue) return;
    std::unique_lock raw(queue().mutex, std::defer_lock);
    if (!raw.try_lock_for(k_record_lock_wait)) return;
    raw.release();
    QueueLock lock(std::adopt_lock);
    if (!error_reports_on()) return;

    const auto new_title = truncate_utf8(feedback::scrub(first_line(as_utf8(title))), k_title_bytes);
    const auto new_frame = truncate_utf8(feedback::scrub(as_utf8(top_frame)), k_top_frame_bytes);
    const auto shape = feedback::replace_matches(digit_runs(), new_title);
    for (auto& event : lock.events()) {
        if (event.kind != kind || event.top_frame != new_frame) continue;
        if (feedback::replace_matches(digit_runs(), event.title) != shape) continue;
        if (event.count < k_count_ceiling) ++event.count;
        event.last_at = now_ms;
        save_queue(lock);
        return;
    }
    if (lock.events().size() >= k_queue_limit) return;

    const auto app = diagnostics_app();
    Event event{.kind = std::string(kind),
                .title = new_title,
                .top_frame = new_frame,
                .message = truncate_utf8(feedback::scrub(as_utf8(message)), k_message_bytes),
                .count = 1,
                .first_at = now_ms,
                .last_at = now_ms,
                .context = build_context(app, with_ids),
                .log = log_tail(app)};
    lock.events().push_back(std::move(event));
    save_queue(lock);
}

void set_diagnostics_app(std::optional<vesk::shell::AppHandle> app) {
    std::lock_guard lock(app_slot().mutex);
    app_slot().app = std::move(app);
}

void set_error_report_locale(std::string_view value) {
    std::lock_guard lock(locale().mutex);
    locale().value = text::first_characters(value, k_locale_chars);
}

void install_queue_recorder() {
    slots::slots().record_diagnostics = [](const slots::DiagnosticsEvent& e) {
        record_event(e.kind, e.title, e.top_frame, e.message, e.with_context,
                     e.time_ms < 0 ? 0 : static_cast<std::uint64_t>(e.time_ms));
    };
    set_error_queue_discarder([] {
        QueueLock lock;
        lock.events().clear();
        save_queue(lock);
    });
}

std::uint64_t queue_writes() {
    QueueLock lock;
    return queue().writes;
}

void reset_queue_for_tests() {
    QueueLock lock;
    lock.events().clear();
    lock.file().reset();
    queue().saved = queue().changes;
}

}  // namespace vesk_lib::diagnostics
