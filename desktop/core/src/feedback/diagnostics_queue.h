#pragma once
// The diagnostics event queue: every failure event, scrubbed, cut to fixed
// sizes, merged with an earlier one of the same shape or appended, and
// saved to "diagnostics.json" so that it survives a crash. The uploader
// sends it in batches and removes what the service took.
//
// Saving: a change is written by the queue's own writer thread, never by
// the thread that recorded it, once the queue has been quiet for 250 ms and
// at the latest 1 s after the first change not yet written, so a burst of
// repeated errors costs one write. What that guarantees: every change is
// on its way to the disk within a second of being made, and a kill or a
// crash of the process loses at most the changes of the last second (one
// the uploader made is then sent again; an event recorded is not lost
// beyond that). The file always holds one whole queue (written beside it
// and renamed over it); a write that fails leaves the previous file as it
// was and is tried again a second later, until one succeeds. The clean exit writes what is
// still pending (flush_queue).
//
// Threading: one process-wide queue behind one lock. record_event waits at
// most 200 ms for it and gives up at once when the calling thread holds it
// already (a crash or an error logged inside the recorder itself), since
// waiting on a lock the thread owns is undefined; every other user waits
// without limit through QueueLock. flush_queue is safe from any thread
// that does not hold the queue lock.

#include <chrono>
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
inline constexpr std::string_view k_queue_writer_thread = "diag-writer";
// A burst of changes is written once it has been quiet this long...
inline constexpr std::chrono::milliseconds k_queue_quiet{250};
// ...and never later than this after its first change.
inline constexpr std::chrono::milliseconds k_queue_save_bound{1000};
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

// Notes that the queue changed: the writer saves it within the bounds above.
void save_queue(QueueLock& lock);

enum class FlushWait { always, briefly };

// Writes the whole queue to its file now, on the calling thread, through a
// temporary one beside it, unless the file holds it already; a failure is
// logged as a warning (once until a save succeeds), the queue in memory
// stays as it is and the writer tries again. For the exit, the crash paths
// (which wait at most 200 ms for each lock: FlushWait::briefly) and tests.
// True when the file holds the queue as it was at the call; false at once
// on a thread that holds the queue lock.
bool flush_queue(FlushWait wait = FlushWait::always);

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

// How many times the queue's file has been written whole since the start.
std::uint64_t queue_writes();

// Empties the queue in memory and forgets its file; for tests.
void reset_queue_for_tests();

// The longest prefix of at most n bytes that ends on a character boundary.
std::string truncate_utf8(std::string_view text, std::size_t n);

// The JSON file form of one event, members in file order.
std::string event_to_file_json(const Event& event);
// One event as a JSON value, members in ascending order of their names.
nlohmann::json event_to_value(const Event& event);

}  // namespace vesk_lib::diagnostics
