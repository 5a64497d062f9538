#include "feedback/diagnostics_queue.h"

#include <chrono>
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
#include "util/file_write.h"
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
};

Queue& queue() {
    static Queue q;
    return q;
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

void save_queue(QueueLock& lock) {
    if (!lock.file()) return;
    std::string bytes = "[";
    for (std::size_t i = 0; i < lock.events().size(); ++i) {
        if (i) bytes += ',';
        bytes += event_to_file_json(lock.events()[i]);
    }
    bytes += ']';
    if (auto saved = files::replace_file(*lock.file(), bytes); !saved)
        log::warn(k_queue_log_target, fmt::runtime(k_queue_not_saved_log), saved.error());
}

void load_queue(QueueLock& lock, const std::filesystem::path& data_dir) {
    const auto path = data_dir / k_queue_file_name;
    lock.file() = path;
    lock.events().clear();
    auto bytes = files::read_whole(path);
    if (!bytes || !*bytes) return;
    const auto parsed = nlohmann::json::parse(**bytes, nullptr, false);
    if (!parsed.is_array()) return;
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

void reset_queue_for_tests() {
    QueueLock lock;
    lock.events().clear();
    lock.file().reset();
}

}  // namespace vesk_lib::diagnostics
