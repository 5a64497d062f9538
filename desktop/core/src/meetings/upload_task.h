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
//   meetings::uploader::start_upload_task(app);   // at start-up and from the meeting commands
//   meetings::uploader::kick_upload_task(app);    // a change that has work for it now
//
// Threading: start_upload_task and kick_upload_task are safe from any
// thread. The task reads MeetingsState and AppState afresh every cycle;
// every request of a cycle is answered before the next one is sent. Sleeps
// go through the clock seam, so tests drive them with a ManualClock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "meetings/upload_protocol.h"
#include "util/json.h"

namespace vesk::shell {
class AppHandle;
}

namespace vesk_lib::meetings::uploader {

inline constexpr std::string_view k_upload_event = "meeting-upload";
inline constexpr std::string_view k_status_log_target = "vesk_lib::meetings::commands";
inline constexpr const char* k_status_log = "[meetings] upload: {} ({} pending)";
inline constexpr const char* k_rewrite_deletes_failed_log = "[meetings] could not rewrite the delete queue: {}";
inline constexpr std::string_view k_thread_name = "meeting-upload";

// The payload of "meeting-upload": {"state", "pending"} in this order.
struct UploadStatus {
    UploadState state;
    std::uint64_t pending = 0;
    bool operator==(const UploadStatus&) const = default;
};
Json upload_status_event(const UploadStatus& status);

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

// The task body: cycles until the stop is requested (never, in the program).
void run_uploads(const vesk::shell::AppHandle& app, std::stop_token stop);

// Starts the task on its own thread unless it already runs in this process.
void start_upload_task(const vesk::shell::AppHandle& app);
// Starts the task unless it runs, and wakes it: the meetings option was
// switched on, or something else has work for it now.
void kick_upload_task(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::meetings::uploader
