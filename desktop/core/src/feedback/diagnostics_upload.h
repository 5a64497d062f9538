#pragma once
// The diagnostics uploader: while error reporting is on and a session
// exists, the first 20 queued events go to the service's "/diagnostics"
// once a minute, and the events the service took leave the queue.
//
// The uploader reaches the queue through UploadQueue, whose calls each run
// under the queue lock; the lock is never held across the request. Only the
// uploader removes events from the front, and only switching reporting off
// removes others (all of them), so a batch is still at the front when its
// answer comes unless the queue was emptied meanwhile: then nothing is
// removed, since what is at the front now are new events that were not sent.
//
// Threading: upload_pass runs on the uploader's own thread, which its owner
// stops at the exit; start_diagnostics_uploader may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace vesk_lib::diagnostics {

inline constexpr std::string_view k_diagnostics_path = "/diagnostics";
inline constexpr std::size_t k_upload_batch = 20;
inline constexpr std::chrono::seconds k_upload_interval{60};
inline constexpr std::string_view k_upload_source = "desktop";
inline constexpr std::string_view k_upload_log_target = "vesk_lib::diagnostics";
inline constexpr std::string_view k_events_sent_log = "[diagnostics] {} event(s) sent ({})";
inline constexpr std::string_view k_uploader_thread_name = "diag-uploader";
inline constexpr std::string_view k_upload_deferred_log = "[diagnostics] upload of {} event(s) deferred ({})";

struct UploadQueue {
    // The first events, at most `count`, each as the upload body writes it.
    std::function<std::vector<nlohmann::json>(std::size_t count)> front;
    // Removes as many events from the front as `how_many` answers for the
    // queue's current length, saves the queue when that is more than none,
    // and answers the number removed.
    std::function<std::size_t(const std::function<std::size_t(std::size_t queued)>& how_many)> drop_front;
};

// Whether an answer with this status means the service took the events:
// 200 to 299, and 400, 413 and 422, which sending again would not change.
bool upload_taken(long status);

// {"events":[...],"source":"desktop"}, the members of every object in
// ascending order of their names.
std::string upload_body(const std::vector<nlohmann::json>& events);

// One pass: copy, send, drop what was taken. Sends nothing while reporting
// is off, the queue is empty, or no session exists.
void upload_pass(const vesk::shell::AppHandle& app, const UploadQueue& queue);

// The uploader: a first pass at once, then one a minute until the thread is
// asked to stop.
std::jthread start_diagnostics_uploader(const vesk::shell::AppHandle& app, UploadQueue queue);

}  // namespace vesk_lib::diagnostics
