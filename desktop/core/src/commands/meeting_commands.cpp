/*
 * Gathers the meetings status for the setup screen, turns the answer records into JSON and does
 * the work around a recording: background start, microphone notices and the clean-up after a stop.
 * The live recorder sits in one locked slot of MeetingsState; code here moves it out under the
 * lock and stops or destroys it afterwards, because that waits for its writer. The microphone is
 * released after the recorder has left the slot, since a recorder there that has not stopped keeps
 * the stream open. Registration also hands the meeting store commands two callbacks, so that they
 * can ask for the live meeting and stop it.
 */
#include "commands/meeting_commands.h"

#include <ranges>
#include <thread>
#include <utility>

#include "app/dispatcher.h"
#include "app/state.h"
#include "audio/inputs.h"
#include "commands/feature_commands.h"
#include "commands/meeting_store_commands.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "logging.h"
#include "meetings/call_detection.h"
#include "meetings/meeting_window.h"
#include "meetings/recorder.h"
#include "meetings/store.h"
#include "meetings/upload_task.h"
#include "util/text.h"
#include "util/thread_entry.h"

namespace vesk_lib::meetings::commands {
namespace {

using vesk::shell::Answer;

constexpr std::string_view k_missing_name = "?";

// An absent value becomes an explicit null, so the member is in the object either way and the
// front end sees the same set of members each time.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json meeting_started_json(const MeetingStarted& started) {
    Json out = Json::object();
    out["id"] = started.id;
    out["title"] = started.title;
    out["kind"] = store::meeting_kind_text(started.kind);
    out["resumed"] = started.resumed;
    out["language"] = started.language;
    return out;
}

Json meeting_setup_status_json(const MeetingSetupStatus& status) {
    Json out = Json::object();
    out["enabled"] = status.enabled;
    out["platform"] = status.platform;
    out["supported"] = status.supported;
    out["unsupported_reason"] = optional_json(status.unsupported_reason);
    out["microphone"] = status.microphone;
    out["system_audio"] = status.system_audio;
    out["system_audio_settings_url"] = optional_json(status.system_audio_settings_url);
    out["echo_cancel_available"] = status.echo_cancel_available;
    out["echo_cancel"] = status.echo_cancel;
    out["echo_rule"] = status.echo_rule;
    out["recording"] = optional_json(status.recording);
    out["unfinished"] = status.unfinished;
    out["upload"] = optional_json(status.upload);
    out["call_suggest"] = status.call_suggest;
    out["call_never"] = status.call_never;
    out["call_apps"] = status.call_apps;
    out["language"] = status.language;
    out["spoken_languages"] = status.spoken_languages;
    out["notes_language"] = status.notes_language;
    return out;
}

Json calendar_status_json(const CalendarStatus& status) {
    Json out = Json::object();
    out["available"] = status.available;
    out["access"] = status.access;
    out["on"] = status.on;
    return out;
}

Json meeting_notice_json(const MeetingNotice& notice) {
    Json out = Json::object();
    out["kind"] = notice.kind;
    out["app"] = notice.app;
    out["device"] = optional_json(notice.device);
    out["default"] = optional_json(notice.default_input);
    return out;
}

// Every kind other than in_person prints as "Call".
std::string_view meeting_kind_debug(store::MeetingKind kind) {
    return kind == store::MeetingKind::in_person ? "InPerson" : "Call";
}

// Without an application state, without a capture or with an empty device name, the device stays
// absent and is sent as null.
MeetingNotice notice_payload(const vesk::shell::AppHandle& app, std::string_view kind) {
    MeetingNotice notice;
    notice.kind = kind;
    if (auto state = app.try_state<lib::AppState>(); state && state->capture)
        if (auto name = state->capture->active_device_name(); !name.empty()) notice.device = std::move(name);
    // The system default is looked up for "unheard" alone, where it is logged and shown beside the
    // device in use; a "gone" notice carries null there.
    if (kind == k_notice_unheard) notice.default_input = audio::inputs::default_input_name();
    return notice;
}

void emit_mic_notice(const vesk::shell::AppHandle& app, std::string kind) {
    const auto notice = notice_payload(app, kind);
    if (kind == k_notice_unheard)
        log::info(k_log_target, k_unheard_notice_line, notice.device.value_or(std::string(k_missing_name)),
                  notice.default_input.value_or(std::string(k_missing_name)));
    app.emit(std::string(k_notice_event), meeting_notice_json(notice));
}

MeetingSetupStatus meeting_setup_status(const vesk::shell::AppHandle& app, MeetingsState& meetings) {
    auto& state = app.state<lib::AppState>();
    // Takes and releases the config.db lock for one key, in keeping with the rule that this mutex
    // is held alone. The status is therefore put together from separate reads, not from one
    // snapshot of the settings.
    const auto value = [&](std::string_view key) {
        return state.with_db([&](db::Connection& conn) { return config::get_value(conn, key); });
    };
    MeetingSetupStatus status;
    status.enabled = meetings_enabled(app);
    status.echo_rule = echo_rule(app);
    // Read before the listing below, which gets the same id, so that both members of the status go
    // by one answer to which meeting is live.
    status.recording = active_meeting_id(meetings);
    for (const auto& summary : store::filter_interrupted(store::list_meetings(meetings.meetings_dir, status.recording)))
        status.unfinished.push_back(store::summary_json(summary));
    if (const auto last = meetings.last_upload_status.get()) status.upload = std::string(uploader::state_event_name(last->state));
    // Only the exact false text switches the suggestions off; any other value counts as on.
    status.call_suggest = value(config::k_key_meeting_call_suggest) != config::k_false_text;
    status.call_never = calldetect::call_detection_settings(app).never;
    status.call_apps = calldetect::call_app_names();
    status.language = meeting_language(app);
    auto settings = notes_language(app);
    status.spoken_languages = std::move(settings.languages);
    // The record has a plain string here, so no chosen notes language goes out as an empty string,
    // not as null.
    status.notes_language = settings.notes_language.value_or(std::string());
    return status;
}

void startup_housekeeping(const vesk::shell::AppHandle& app) {
    auto meetings = app.try_state<MeetingsState>();
    if (!meetings) return;
    apply_retention(app, *meetings);
    // Counted after the retention, so the logged number describes the folder as the retention left
    // it.
    const auto interrupted = store::filter_interrupted(store::list_meetings(meetings->meetings_dir, std::nullopt)).size();
    if (interrupted > 0) log::info(k_log_target, k_interrupted_meetings_line, interrupted);
}

void start_background(const vesk::shell::AppHandle& app) {
    // With the switch off nothing below starts, neither the uploader nor call detection nor the
    // housekeeping, so this must be called again when the switch turns on.
    if (!meetings_enabled(app)) return;
    kick_uploader(app);
    calldetect::start_call_detection(app);
    // The handle is captured by copy because the detached thread outlives this call.
    std::thread(threads::guarded_entry([app] { startup_housekeeping(app); })).detach();
}

void release_mic_after_meeting(const vesk::shell::AppHandle& app) {
    auto state = app.try_state<lib::AppState>();
    if (!state || !state->capture) return;
    // Read before the slot is locked: the config.db mutex must not be taken inside the slot lock.
    const bool always_on = state->with_db([](db::Connection& conn) { return config::load_app_config(conn).mic_always_on; });
    bool released = false;
    if (auto meetings = app.try_state<MeetingsState>()) {
        meetings->live_recorder.with([&](std::shared_ptr<recorder::Recorder>& slot) {
            // Any state but stopped counts as live. With always_on false and a newer meeting
            // recording, the argument below is true and the stream stays open; with an empty slot
            // it is false and the stream may close.
            const bool live = slot && slot->state() != store::RecorderState::stopped;
            released = state->capture->release_stream_after_meeting(always_on || live);
        });
    } else {
        // Without a meetings state there is no slot to ask, so the setting alone decides.
        released = state->capture->release_stream_after_meeting(always_on);
    }
    if (released) log::info(k_log_target, "{}", k_mic_released_line);
}

void meeting_ended_cleanup(const vesk::shell::AppHandle& app, std::string meeting_id) {
    if (auto meetings = app.try_state<MeetingsState>()) {
        // Moving the pointer out leaves the slot empty, and returning it carries the recorder past
        // the end of the lock hold. With another id in the slot, or a recorder not yet stopped,
        // the result is null and the reset below does nothing.
        auto taken = meetings->live_recorder.with([&](std::shared_ptr<recorder::Recorder>& slot) {
            std::shared_ptr<recorder::Recorder> out;
            // A newer meeting in the slot has another id and stays.
            if (slot && slot->id() == meeting_id && slot->state() == store::RecorderState::stopped) out = std::move(slot);
            return out;
        });
        // Joins a writer that stopped by itself; done outside every lock.
        taken.reset();
    }
    // The meetings switch turned off during this meeting takes effect now.
    meeting_window::apply_switch_after_meeting(app);
    release_mic_after_meeting(app);
}

Result<CalendarStatus> set_calendar(const vesk::shell::AppHandle& app) {
    if (!meetings_enabled(app)) return fail(std::string(lib::k_meetings_disabled_error));
    auto& state = app.state<lib::AppState>();
    // Calendar suggestions cannot be had here, so the switch is kept off whatever was asked.
    auto stored = state.with_db(
        [](db::Connection& conn) { return config::set_value(conn, config::k_key_meeting_calendar_suggest, config::k_false_text); });
    if (!stored) return fail(std::move(stored.error()));
    // The record's defaults are the whole answer: not available, access denied, off.
    return CalendarStatus{};
}

void register_meeting_commands() {
    LiveMeetingAccess access;
    access.active_id = [](MeetingsState& meetings) { return active_meeting_id(meetings); };
    // Answers true when a recorder with this id was in the slot, also one that had stopped
    // already, and false when the slot was empty or held another meeting.
    access.stop_if_live = [](const vesk::shell::AppHandle& app, MeetingsState& meetings, std::string_view id,
                             std::string_view reason) -> Result<bool> {
        // Declared outside the lock hold, so that the stop, which waits for the writer, runs after
        // the slot is free again.
        std::shared_ptr<recorder::Recorder> taken;
        meetings.live_recorder.with([&](std::shared_ptr<recorder::Recorder>& slot) {
            if (slot && slot->id() == id) taken = std::move(slot);
        });
        if (!taken) return false;
        // Whatever the stop answers (already stopped, a stop under way), the
        // consumed recorder has finished its writer when it returns, so
        // nothing writes into the folder any more.
        (void)recorder::stop_recorder(std::move(*taken), reason);
        taken.reset();
        // The slot was emptied above, so this meeting no longer counts as live here; only a newer
        // recorder or the always-on setting can still keep the stream.
        release_mic_after_meeting(app);
        return true;
    };
    set_live_meeting_access(std::move(access));
    const auto status = [](lib::CommandCall& call) {
        return Answer::ok(meeting_setup_status_json(meeting_setup_status(call.app(), call.state<MeetingsState>())));
    };
    lib::register_command("meeting_setup_status", status);
    // Nothing needs asking for on this desktop, so the answer is the status itself.
    lib::register_command("meeting_request_permissions", status);
    // The call's arguments are not read, since the outcome does not depend on what was asked.
    lib::register_command("meeting_calendar_set", [](lib::CommandCall& call) {
        auto status = set_calendar(call.app());
        return status ? Answer::ok(calendar_status_json(*status)) : Answer::error(std::move(status.error()));
    });
}

}  // namespace vesk_lib::meetings::commands
