/*
 * Lists, deletes and marks the meetings kept on this computer. The bodies test the meetings switch
 * first and then work on the folders below meetings_dir through the store. What they need to know
 * of a running recording comes through one shared set of callbacks, so this code never touches the
 * recorder directly. Listing also applies the retention, so asking for the list can remove old
 * meetings.
 */
#include "commands/meeting_store_commands.h"

#include <mutex>
#include <utility>

#include "app/dispatcher.h"
#include "app/state.h"
#include "commands/feature_commands.h"
#include "config/settings.h"
#include "logging.h"
#include "meetings/upload_journal.h"

namespace vesk_lib::meetings::commands {
namespace {

using vesk::shell::Answer;

// A function-local static is built on first use, so it exists whichever set-up step asks first.
// Replacing its content later takes no lock, hence the need to install it before commands run.
LiveMeetingAccess& live_access() {
    static LiveMeetingAccess access;
    return access;
}

// Calling an empty std::function throws, so the callback is tested first; without one the answer
// is that nothing is live.
std::optional<std::string> live_id(MeetingsState& meetings) {
    const auto& active = live_access().active_id;
    return active ? active(meetings) : std::nullopt;
}

// The view points into the optional passed in, so callers keep that in a named local for as long
// as the view is used.
std::optional<std::string_view> as_view(const std::optional<std::string>& id) {
    return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

Status meeting_store_switched_on(const vesk::shell::AppHandle& app) {
    if (!meetings_enabled(app)) return fail(std::string(lib::k_meetings_disabled_error));
    return {};
}

}  // namespace

void set_live_meeting_access(LiveMeetingAccess access) { live_access() = std::move(access); }

std::uint64_t retention_days(const vesk::shell::AppHandle& app) {
    return config_u64(app, k_retention_days_key, k_default_retention_days);
}

// The outcome of the clean-up is dropped on purpose of the call: a failure there does not keep
// list_local_meetings from answering.
void apply_retention(const vesk::shell::AppHandle& app, MeetingsState& meetings) {
    const std::uint64_t days = retention_days(app);
    const auto live = live_id(meetings);
    (void)store::apply_retention_days(meetings.meetings_dir, days, as_view(live));
}

Result<std::vector<store::MeetingSummary>> list_local_meetings(const vesk::shell::AppHandle& app,
                                                               MeetingsState& meetings) {
    if (auto on = meeting_store_switched_on(app); !on) return fail(on.error());
    apply_retention(app, meetings);
    // Asked anew after the retention, as a recording may have started or ended while folders were
    // being removed.
    const auto live = live_id(meetings);
    return store::list_meetings(meetings.meetings_dir, as_view(live));
}

Status delete_meeting(const vesk::shell::AppHandle& app, MeetingsState& meetings, std::string_view id) {
    if (auto on = meeting_store_switched_on(app); !on) return on;
    if (!store::is_meeting_id(id)) return fail(std::string(store::k_invalid_meeting_id));
    // The test is on the Result and not on the bool inside: an answer of false, no recorder held
    // for this id, is a success and the deletion goes on.
    if (const auto& stop = live_access().stop_if_live) {
        // A failed stop leaves the folder alone: the recording may still be written.
        if (auto stopped = stop(app, meetings, id, k_deleted_reason); !stopped) return fail(stopped.error());
    }
    // Erasing comes before queueing, so when the folder cannot be removed the service's copy is
    // not queued for deletion either.
    if (auto erased = store::erase_meeting(meetings.meetings_dir, id); !erased) return erased;
    // Queued whether or not the service ever had the meeting; the upload task
    // takes a "not found" answer as done.
    meetings.uploader_hook->queue_server_delete(id);
    log::info(store::k_log_target, k_meeting_deleted_line, id);
    return {};
}

Status keep_meeting_local(const vesk::shell::AppHandle& app, MeetingsState& meetings, std::string_view id) {
    if (auto on = meeting_store_switched_on(app); !on) return on;
    // A malformed id is refused by meeting_dir itself, so there is no separate id test as in
    // delete_meeting.
    auto folder = store::meeting_dir(meetings.meetings_dir, id);
    if (!folder) return fail(folder.error());
    // The upload task is not woken: it skips the meeting on its next round.
    return uploader::append_up(*folder, uploader::Up{uploader::Up::Rejected{}});
}

void register_meeting_store_commands() {
    lib::register_injected_state<MeetingsState>("ms");
    lib::register_command("meeting_list_local", [](lib::CommandCall& call) {
        auto listed = list_local_meetings(call.app(), call.state<MeetingsState>());
        if (!listed) return Answer::error(listed.error());
        // Made an array explicitly, because a default Json is null and an empty list would
        // otherwise be answered as null instead of [].
        Json out = Json::array();
        for (const store::MeetingSummary& summary : *listed) out.push_back(store::summary_json(summary));
        return Answer::ok(std::move(out));
    });
    lib::register_command("meeting_delete", [](lib::CommandCall& call) {
        auto deleted = delete_meeting(call.app(), call.state<MeetingsState>(), call.text("id"));
        return deleted ? Answer::ok(nullptr) : Answer::error(deleted.error());
    });
    lib::register_command("meeting_keep_local", [](lib::CommandCall& call) {
        auto kept = keep_meeting_local(call.app(), call.state<MeetingsState>(), call.text("id"));
        return kept ? Answer::ok(nullptr) : Answer::error(kept.error());
    });
}

}  // namespace vesk_lib::meetings::commands
