#pragma once
// The meeting uploader: one task per process, on a thread of its own, that
// brings the service's copy of every local meeting up to date. Each cycle
// first carries out the server deletes the user asked for (".server-deletes"
// in the meetings root), then walks the local meetings oldest first through
// upload_meeting, publishes its state as "meeting-upload" when it changed,
// and waits: a short wait that a wake-up cuts short while all is well or the
// user is signed out, a growing back-off while the service cannot be
// reached, a long pause while its meetings interface is missing.
//
// Usage:
//   meetings::commands::kick_uploader(app);   // at start-up and from the meeting commands: one task
//   meetings->uploader_hook->wake();          // a change that has work for it now
//
// Threading: spawn_upload_task is safe from any thread; kick_uploader's
// flag decides that it runs once. The task reads MeetingsState and AppState
// afresh every cycle, holding MeetingsState::upload_pass through it; every
// request of a cycle is answered before the next one is sent. Sleeps
// go through the clock seam, so tests drive them with a ManualClock.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "meetings/upload_protocol.h"
#include "util/json.h"

namespace vesk::shell {
class AppHandle;
}

namespace vesk_lib::meetings::commands {
struct MeetingsState;
}

namespace vesk_lib::meetings::uploader {

inline constexpr std::string_view k_upload_event = "meeting-upload";
inline constexpr std::string_view k_status_log_target = "vesk_lib::meetings::commands";
inline constexpr const char* k_status_log = "[meetings] upload: {} ({} pending)";
inline constexpr const char* k_rewrite_deletes_failed_log = "[meetings] could not rewrite the delete queue: {}";
inline constexpr std::string_view k_thread_name = "meeting-upload";
inline constexpr const char* k_meeting_refused_log =
    "[meetings] the server refused meeting {}: {}; it is tried again in {} s while the others go on";
inline constexpr const char* k_meeting_parked_log =
    "[meetings] the server refused meeting {} {} times in a row ({}); its upload is held back and tried again every hour";
inline constexpr const char* k_delete_refused_log =
    "[meetings] the server refused to delete meeting {}: {}; the delete is tried again in {} s";
inline constexpr const char* k_delete_parked_log =
    "[meetings] the server refused to delete meeting {} {} times in a row ({}); the delete is held back and tried again every hour";

// The payload of "meeting-upload": {"state", "pending"} in this order.
struct UploadStatus {
    UploadState state;
    std::uint64_t pending = 0;
    bool operator==(const UploadStatus&) const = default;
};
Json upload_status_event(const UploadStatus& status);

// How many local meetings still wait for their upload ("pending"), the
// meeting being recorded included; 0 when the root cannot be listed.
std::uint64_t pending_count(const std::filesystem::path& root);
// The pending ones and those held back ("parked"): every meeting whose
// copy on the service is not complete yet.
std::uint64_t not_uploaded_count(const std::filesystem::path& root);

// What follows a cycle: how long to wait, and whether a wake-up ends the
// wait early. Keeps the back-off between cycles.
struct Wait {
    std::chrono::seconds duration{0};
    bool wakeable = false;
    bool operator==(const Wait&) const = default;
};
class Backoff {
public:
    // The wait after a cycle that ended in `state`; moves the back-off on.
    Wait after(const UploadState& state);
    std::uint64_t seconds() const { return m_secs; }

private:
    std::uint64_t m_secs = 5;
};

// The back-off of each meeting and each queued delete that the service
// refused on its own (see failed_alone), kept in memory between cycles, so
// one refused item waits while the others go on. The waits run 5, 10, 20
// ... 300 s; the refusal that reaches k_park_after in a row parks the item:
// from then on it is tried once an hour. Keys are meeting ids.
class ItemBackoff {
public:
    static constexpr std::uint32_t k_park_after = 8;
    static constexpr std::chrono::seconds k_parked_retry{3'600};

    struct Refusal {
        std::chrono::seconds wait{0};  // until the next try
        std::uint32_t in_a_row = 0;
        bool parked_now = false;       // this refusal reached the bound
    };

    // Whether the item may be tried at `now_ms` (monotonic): always for an
    // item never refused.
    bool due(const std::string& key, std::int64_t now_ms) const;
    Refusal refused(const std::string& key, std::int64_t now_ms);
    // Takes the item as parked already (an earlier run parked it).
    void park(const std::string& key, std::int64_t now_ms);
    bool parked(const std::string& key) const;
    // The item went through: its back-off starts afresh.
    void cleared(const std::string& key) { m_items.erase(key); }

private:
    struct Item {
        std::uint32_t in_a_row = 0;
        std::int64_t next_ms = 0;
    };
    std::map<std::string, Item> m_items;
};

// Parks the upload task: waits for the cycle in progress to end, and no
// cycle starts until the answered lock is released. The caller must not
// hold the config.db lock, which a cycle takes.
[[nodiscard]] std::unique_lock<std::mutex> park(commands::MeetingsState& meetings);

// The task body: cycles until the stop is requested (never, in the program).
// A cycle sends nothing while an account data wipe is pending
// (config::k_key_wipe_pending): it counts as signed out.
void run_uploads(const vesk::shell::AppHandle& app, std::stop_token stop);

// Starts the task on a detached thread of its own; false when the system
// refused the thread (logged). Only kick_uploader calls it, once.
bool spawn_upload_task(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::meetings::uploader
