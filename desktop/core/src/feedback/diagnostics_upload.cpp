#include "feedback/diagnostics_upload.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/http.h"
#include "api/service.h"
#include "app/state.h"
#include "session/session.h"
#include "reporting/diagnostics_switch.h"
#include "logging.h"
#include "util/clock.h"
#include "util/thread_entry.h"
#include "util/thread_name.h"

namespace vesk_lib::diagnostics {
namespace {

// The status as the log lines write it: "Some(200)", or "None" without an answer.
std::string status_label(std::optional<long> status) {
    return status ? fmt::format("Some({})", *status) : std::string("None");
}

}  // namespace

bool upload_taken(long status) { return (status >= 200 && status <= 299) || status == 400 || status == 413 || status == 422; }

std::string upload_body(const std::vector<nlohmann::json>& events) {
    // nlohmann::json (not the ordered kind) keeps members sorted by name.
    nlohmann::json body = nlohmann::json::object();
    body["events"] = nlohmann::json::array();
    for (const auto& event : events) body["events"].push_back(nlohmann::json::parse(event.dump()));
    body["source"] = std::string(k_upload_source);
    return body.dump();
}

void upload_pass(const vesk::shell::AppHandle& app, const UploadQueue& queue) {
    // Read before the switch, so that a queue emptied after this reading is
    // seen when the answer comes (see error_queue_discards).
    const std::uint64_t discards = error_queue_discards();
    if (!error_reports_on()) return;
    const auto events = queue.front(k_upload_batch);
    if (events.empty()) return;
    auto state = app.try_state<lib::AppState>();
    if (!state) return;
    const auto token = auth::require_session_token(*state);
    if (!token) return;

    auto request = api::authorized_request("POST", api::api_base_url() + std::string(k_diagnostics_path), *token);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = upload_body(events);
    const auto answer = state->http_client.send(request);
    if (!answer || !upload_taken(answer->status)) {
        const auto status = answer ? std::optional<long>(answer->status) : std::nullopt;
        log::info(k_upload_log_target, fmt::runtime(k_upload_deferred_log), events.size(), status_label(status));
        return;
    }
    const std::size_t removed = queue.drop_front([&](std::size_t queued) -> std::size_t {
        // Emptied while the request ran: the front holds events not sent.
        if (error_queue_discards() != discards) return 0;
        return std::min(queued, events.size());
    });
    log::info(k_upload_log_target, fmt::runtime(k_events_sent_log), removed, status_label(answer->status));
}

std::jthread start_diagnostics_uploader(const vesk::shell::AppHandle& app, UploadQueue queue) {
    return std::jthread(threads::guarded_entry([app, queue = std::move(queue)](std::stop_token stop) {
        threads::name_this_thread(k_uploader_thread_name);
        do {
            upload_pass(app, queue);
        } while (clock::sleep_unless_stopped(k_upload_interval, stop));
    }));
}

}  // namespace vesk_lib::diagnostics
