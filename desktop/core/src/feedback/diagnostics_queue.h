#pragma once
// The diagnostics event queue: every failure event, scrubbed, cut to fixed
// sizes, merged with an earlier one of the same shape or appended, and
// saved to "diagnostics.json" at once so that it survives a crash. The
// uploader sends it in batches and removes what the service took.
//
// Threading: one process-wide queue behind one lock. record_event waits at
// most 200 ms for it and gives up at once when the calling thread holds it
// already (a crash or an error logged inside the recorder itself), since
// waiting on a lock the thread owns is undefined; every other user waits
// without limit through QueueLock.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace vesk_lib::diagnostics {

inline constexpr std::string_view k_queue_log_target = "vesk_lib::diagnostics";
// The system events and reports name; the dialog shows it to the user.
inline constexpr std::string_view k_platform_os = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view k_platform_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view k_platform_arch = "aarch64";
#else
inline constexpr std::string_view k_platform_arch = "unknown";
#endif
inline constexpr std::string_view k_queue_file_name = "diagnostics.json";
inline constexpr std::string_view k_queue_not_saved_log = "[diagnostics] queue not saved: {}";
inline constexpr std::size_t k_queue_limit = 50;
inline constexpr std::size_t k_title_bytes = 200;
inline constexpr std::size_t k_top_frame_bytes = 200;
inline constexpr std::size_t k_message_bytes = 2000;
inline constexpr std::size_t k_log_bytes = 24576;

struct Event {
    std::string kind;
    std::string title;
    std::string top_frame;
    std::string message;
    std::uint32_t count = 1;
    std::uint64_t first_at = 0;
    std::uint64_t last_at = 0;
    nlohmann::json context = nlohmann::json::object();
    std::string log;
};

// The queue lock, waited for without limit, with access to the queue.
class QueueLock {
public:
    QueueLock();
    // Takes over a lock the caller has just acquired itself.
    explicit QueueLock(std::adopt_lock_t);
    ~QueueLock();
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

    std::vector<Event>& events();
    // Where save_queue writes; unset until the queue is loaded.
    std::optional<std::filesystem::path>& file();
};

// Records one event; never fails towards the caller and may drop it (see
// the file's head). with_ids asks for the live meeting's and the newest
// dictation's ids in the context.
void record_event(std::string_view kind, std::string_view title, std::string_view top_frame,
                  std::string_view message, bool with_ids, std::uint64_t now_ms);

// Writes the whole queue to its file through a temporary one beside it; a
// failure is logged as a warning and the queue in memory stays as it is.
void save_queue(QueueLock& lock);

// Replaces the queue with the events of "diagnostics.json" in the folder;
// an unreadable or malformed file gives an empty queue. Either way the
// queue's file is set to that file.
void load_queue(QueueLock& lock, const std::filesystem::path& data_dir);

// The handle through which events reach the meetings state, the database and
// the log folder; events recorded before it is set carry no ids and no log.
void set_diagnostics_app(std::optional<vesk::shell::AppHandle> app);

// The locale the front end last reported, at most 20 characters.
void set_error_report_locale(std::string_view locale);

// Fills the recorder slot with record_event and the error-report switch's
// discarder with one that empties and saves the queue.
void install_queue_recorder();

// Empties the queue in memory and forgets its file; for tests.
void reset_queue_for_tests();

// The longest prefix of at most n bytes that ends on a character boundary.
std::string truncate_utf8(std::string_view text, std::size_t n);

// The JSON file form of one event, members in file order.
std::string event_to_file_json(const Event& event);
// One event as a JSON value, members in ascending order of their names.
nlohmann::json event_to_value(const Event& event);

}  // namespace vesk_lib::diagnostics
