#include "meetings/upload_task.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "api/service.h"
#include "app/state.h"
#include "config/settings.h"
#include "session/session.h"
#include "logging.h"
#include "meetings/meetings_state.h"
#include "meetings/store.h"
#include "shell/app.h"
#include "util/clock.h"
#include "util/detached_thread.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace vesk_lib::meetings::uploader {

namespace fs = std::filesystem;
using Kind = UploadState::Kind;
using vesk::shell::AppHandle;

namespace {

constexpr std::uint64_t k_first_backoff_s = 5;
constexpr std::uint64_t k_max_backoff_s = 300;
constexpr std::uint64_t k_min_busy_s = 1;
constexpr std::chrono::seconds k_idle_wait{30};
constexpr std::chrono::seconds k_signed_out_wait{60};
// The service's meetings interface is missing: it will not be back soon.
constexpr std::chrono::seconds k_unavailable_pause{600};
constexpr std::chrono::milliseconds k_delete_timeout{30'000};

// The state a delete that kept its id gives; none when the id may leave.
std::optional<UploadState> delete_state(const UploadOutcome& outcome) {
    if (std::holds_alternative<UploadOutcome::Ok>(outcome.value) ||
        std::holds_alternative<UploadOutcome::Gone>(outcome.value))
        return std::nullopt;
    if (std::holds_alternative<UploadOutcome::AuthRequired>(outcome.value)) return UploadState{Kind::auth_required};
    if (auto* retry = std::get_if<UploadOutcome::RetryLater>(&outcome.value))
        return UploadState{Kind::busy, retry->seconds};
    return UploadState{Kind::offline};
}

// A delete the service answered with a refusal of this id alone: the id
// waits out its own back-off and the other work goes on.
bool delete_refused_alone(const UploadOutcome& outcome) {
    return std::holds_alternative<UploadOutcome::Rejected>(outcome.value) ||
           std::holds_alternative<UploadOutcome::Conflict>(outcome.value) || failed_alone(outcome);
}

// What the task keeps between cycles beside the back-off of the cycle.
struct Backoffs {
    ItemBackoff meetings;
    ItemBackoff deletes;
};

// Step 2 and 3: the deletes of the queue, each answered before the next.
// Answers the state when any id stays, and every id that was read (the
// upload pass leaves those meetings alone this cycle).
struct DeletePass {
    std::optional<UploadState> state;
    std::vector<std::string> read;
};

DeletePass run_deletes(const fs::path& root, const CycleContext& context, ItemBackoff& backoff) {
    DeletePass pass;
    auto taken = take_server_deletes(root);
    if (!taken) return pass;
    for (const auto& line : *taken) {
        const auto id = text::trim_unicode(line);
        if (store::is_meeting_id(id)) pass.read.emplace_back(id);
    }
    // A queue of nothing but stray lines is left as it is.
    if (pass.read.empty()) return pass;
    std::vector<std::string> left;
    for (const auto& id : pass.read) {
        if (!backoff.due(id, clock::monotonic_ms())) {
            left.push_back(id);
            continue;
        }
        auto request = api::authorized_request("DELETE", context.base_url + std::string(k_path_meetings) + "/" + id,
                                               context.token);
        request.timeout = k_delete_timeout;
        const auto outcome = classify_response(context.client.send(request));
        if (delete_refused_alone(outcome)) {
            left.push_back(id);
            const auto refusal = backoff.refused(id, clock::monotonic_ms());
            if (refusal.parked_now)
                log::warn(k_log_target, fmt::runtime(k_delete_parked_log), id, refusal.in_a_row, outcome_text(outcome));
            else if (!backoff.parked(id))
                log::info(k_log_target, fmt::runtime(k_delete_refused_log), id, outcome_text(outcome),
                          refusal.wait.count());
        } else if (auto kept = delete_state(outcome)) {
            // A later failure tells the newer reason.
            pass.state = kept;
            left.push_back(id);
        } else {
            backoff.cleared(id);
        }
    }
    // Every line taken leaves the file, stray ones too; those still to delete go back.
    if (auto written = rewrite_server_deletes(root, *taken, left); !written)
        log::warn(k_log_target, fmt::runtime(k_rewrite_deletes_failed_log), written.error());
    return pass;
}

// Step 4: the local meetings oldest first, until one ends the pass.
// A meeting the service refused on its own: it waits out its back-off, and
// the refusal that parks it is written to its journal for the screens.
void meeting_refused(const MeetingFolder& folder, const std::string& refusal, ItemBackoff& backoff) {
    const std::int64_t now = clock::monotonic_ms();
    const auto outcome = backoff.refused(folder.id, now);
    if (read_upload_state(folder.path).parked) {
        // Parked in an earlier run: one try at the start, then hourly again.
        backoff.park(folder.id, now);
        log::info(k_log_target, fmt::runtime(k_meeting_refused_log), folder.id, refusal,
                  ItemBackoff::k_parked_retry.count());
        return;
    }
    if (!outcome.parked_now) {
        log::info(k_log_target, fmt::runtime(k_meeting_refused_log), folder.id, refusal, outcome.wait.count());
        return;
    }
    log::warn(k_log_target, fmt::runtime(k_meeting_parked_log), folder.id, outcome.in_a_row, refusal);
    if (auto written = append_up(folder.path, Up{Up::Parked{}}); !written)
        log::warn(k_log_target, fmt::runtime(k_append_failed_log), written.error());
}

UploadState run_upload_pass(const fs::path& root, const CycleContext& context, const std::vector<std::string>& skip,
                            ItemBackoff& backoff) {
    auto folders = meeting_folders(root);
    if (!folders) return UploadState{Kind::idle};
    std::ranges::sort(*folders, [](const MeetingFolder& a, const MeetingFolder& b) {
        return std::tie(a.id, a.path) < std::tie(b.id, b.path);
    });
    const std::set<std::string> skipped(skip.begin(), skip.end());
    for (const auto& folder : *folders) {
        if (skipped.contains(folder.id) || !backoff.due(folder.id, clock::monotonic_ms())) continue;
        auto result = upload_meeting(folder.id, folder.path, context);
        if (result.stop) return *result.stop;
        if (result.refusal) meeting_refused(folder, *result.refusal, backoff);
        else backoff.cleared(folder.id);
    }
    return UploadState{Kind::idle};
}

// Waits until the wait is over, a stop is requested or, for a wakeable
// wait, something gives the task work; a wake-up given before the wait ends
// it at once. On the system clock that is one wait on the wake-up itself, so
// an idle task does not wake in between; a test's clock is stepped through
// in steps short enough to notice a wake-up or a stop soon.
void wait_for(const Wait& wait, UploaderHook& hook, const std::stop_token& stop) {
    if (!wait.wakeable) {
        clock::sleep_unless_stopped(wait.duration, stop);
        return;
    }
    if (clock::on_system_clock()) {
        hook.wait_for_wake(std::chrono::duration_cast<std::chrono::milliseconds>(wait.duration), stop);
        return;
    }
    const std::int64_t deadline =
        clock::monotonic_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(wait.duration).count();
    for (;;) {
        if (stop.stop_requested() || hook.wait_for_wake(std::chrono::milliseconds(0))) return;
        const std::int64_t left = deadline - clock::monotonic_ms();
        if (left <= 0) return;
        clock::sleep_for(std::chrono::milliseconds(std::min(left, clock::k_stop_poll_ms)));
    }
}

}  // namespace

std::uint64_t pending_count(const fs::path& root) {
    std::uint64_t pending = 0;
    for (const auto& summary : store::list_meetings(root, std::nullopt))
        if (summary.upload == store::k_upload_pending) ++pending;
    return pending;
}

std::uint64_t not_uploaded_count(const fs::path& root) {
    std::uint64_t count = 0;
    for (const auto& summary : store::list_meetings(root, std::nullopt))
        if (summary.upload == store::k_upload_pending || summary.upload == store::k_upload_parked) ++count;
    return count;
}

bool ItemBackoff::due(const std::string& key, std::int64_t now_ms) const {
    const auto it = m_items.find(key);
    return it == m_items.end() || now_ms >= it->second.next_ms;
}

ItemBackoff::Refusal ItemBackoff::refused(const std::string& key, std::int64_t now_ms) {
    Item& item = m_items[key];
    ++item.in_a_row;
    Refusal refusal{.in_a_row = item.in_a_row, .parked_now = item.in_a_row == k_park_after};
    if (item.in_a_row >= k_park_after) {
        refusal.wait = k_parked_retry;
    } else {
        // 5 s doubled once for each earlier refusal, at most 300 s.
        std::uint64_t secs = k_first_backoff_s;
        for (std::uint32_t i = 1; i < item.in_a_row && secs < k_max_backoff_s; ++i) secs *= 2;
        refusal.wait = std::chrono::seconds(std::min(secs, k_max_backoff_s));
    }
    item.next_ms = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(refusal.wait).count();
    return refusal;
}

void ItemBackoff::park(const std::string& key, std::int64_t now_ms) {
    Item& item = m_items[key];
    item.in_a_row = std::max(item.in_a_row, k_park_after);
    item.next_ms = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(k_parked_retry).count();
}

bool ItemBackoff::parked(const std::string& key) const {
    const auto it = m_items.find(key);
    return it != m_items.end() && it->second.in_a_row >= k_park_after;
}

Json upload_status_event(const UploadStatus& status) {
    return Json{{"state", state_event_name(status.state)}, {"pending", status.pending}};
}

Wait Backoff::after(const UploadState& state) {
    const auto doubled = std::min(m_secs * 2, k_max_backoff_s);
    switch (state.kind) {
    case Kind::idle:
        m_secs = k_first_backoff_s;
        return Wait{k_idle_wait, true};
    case Kind::offline: {
        const Wait wait{std::chrono::seconds(m_secs), false};
        m_secs = doubled;
        return wait;
    }
    case Kind::busy: {
        const auto secs = std::clamp(state.retry_after.value_or(m_secs), k_min_busy_s, k_max_backoff_s);
        m_secs = doubled;
        return Wait{std::chrono::seconds(secs), false};
    }
    case Kind::server_unavailable: return Wait{k_unavailable_pause, false};
    case Kind::auth_required: return Wait{k_signed_out_wait, true};
    }
    return Wait{k_idle_wait, true};
}

std::unique_lock<std::mutex> park(commands::MeetingsState& meetings) {
    return std::unique_lock(meetings.upload_pass);
}

void run_uploads(const AppHandle& app, std::stop_token stop) {
    Backoff backoff;
    Backoffs items;
    while (!stop.stop_requested()) {
        auto& meetings = app.state<commands::MeetingsState>();
        auto& state = app.state<lib::AppState>();
        const fs::path& root = meetings.meetings_dir;
        std::unique_lock pass(meetings.upload_pass);

        UploadState cycle{Kind::auth_required};
        // The meetings left by a wipe that stopped part way belong to the
        // last account; the pending wipe has to finish before any is sent.
        const bool wipe_pending =
            state.with_db([](db::Connection& conn) { return config::get_flag(conn, config::k_key_wipe_pending); });
        const auto config = auth::load_session_config(state);
        if (auto token = auth::session_token_of(config.api_key); token && !wipe_pending) {
            const CycleContext context{api::api_base_url(), state.http_client, std::string(*token),
                                       commands::notes_language(app)};
            auto deletes = run_deletes(root, context, items.deletes);
            cycle = deletes.state ? *deletes.state : run_upload_pass(root, context, deletes.read, items.meetings);
        }

        const UploadStatus status{cycle, pending_count(root)};
        const bool changed = meetings.last_upload_status.with([&](std::optional<UploadStatus>& last) {
            const bool differs = last != status;
            last = status;
            return differs;
        });
        if (changed) {
            log::info(k_status_log_target, fmt::runtime(k_status_log), state_log_name(cycle), status.pending);
            app.emit(std::string(k_upload_event), upload_status_event(status));
        }
        pass.unlock();
        wait_for(backoff.after(cycle), *meetings.uploader_hook, stop);
    }
}

bool spawn_upload_task(const AppHandle& app) {
    bool spawned = true;
    threads::spawn_detached(
        [app] {
            threads::name_this_thread(k_thread_name);
            run_uploads(app, std::stop_token{});
        },
        [&spawned](const std::system_error& e) {
            spawned = false;
            log::error(k_log_target, "[meetings] {}", e.what());
        });
    return spawned;
}

}  // namespace vesk_lib::meetings::uploader
