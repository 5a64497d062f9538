/*
 * Starts, stops, pauses and ends meetings, and reacts to what a running recorder reports. A start
 * checks the switch, the language, the sign-in and the kind, then holds the recorder slot until
 * the new recorder is in it. A stop goes the other way: it empties the slot under the lock, waits
 * for the writer outside it and then releases the microphone. MeetingSink passes the recorder's
 * reports to the front end and moves notices and clean-up to threads of their own. The same
 * operations are offered as commands to the front end and as slots to the rest of the program.
 */
#include "commands/meeting_control.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "app/dispatcher.h"
#include "app/state.h"
#include "session/session.h"
#include "commands/feature_commands.h"
#include "commands/meeting_store_commands.h"
#include "logging.h"
#include "meetings/call_detection.h"
#include "meetings/journal.h"
#include "meetings/store.h"
#include "meetings/upload_journal.h"
#include "meetings/upload_task.h"
#include "slots/slots.h"
#include "util/clock.h"
#include "util/detached_thread.h"
#include "util/text.h"
#include "util/ulid.h"

namespace vesk_lib::meetings::commands {
namespace {

using vesk::shell::AppHandle;
using vesk::shell::Answer;
using Slot = std::shared_ptr<recorder::Recorder>;

constexpr std::uint64_t k_ms_per_minute = 60'000;

Status meeting_control_switched_on(const AppHandle& app) {
    if (!meetings_enabled(app)) return fail(std::string(lib::k_meetings_disabled_error));
    return {};
}

// Rebuilds what is known of a meeting, such as its kind and language, by replaying the entries of
// its index; an unreadable index is passed on as the error.
Result<store::MeetingReplay> read_journal(const std::filesystem::path& folder) {
    auto entries = store::read_index(folder);
    if (!entries) return fail(std::move(entries.error()));
    return store::replay_index(*entries);
}

// No kind at all means a call, while a text that matches neither kind is refused instead of
// falling back.
Result<store::MeetingKind> kind_of(const std::optional<std::string>& kind) {
    if (!kind || *kind == store::meeting_kind_text(store::MeetingKind::call)) return store::MeetingKind::call;
    if (*kind == store::meeting_kind_text(store::MeetingKind::in_person)) return store::MeetingKind::in_person;
    return fail(std::string(k_invalid_kind_error));
}

// Looks only at whether the loaded configuration yields a session token; it does not ask whether a
// server would still accept it.
bool signed_in(const AppHandle& app) {
    return auth::session_token_of(auth::load_session_config(app.state<lib::AppState>()).api_key).has_value();
}

std::uint64_t auto_stop_ms(const AppHandle& app) {
    // For example, 90 minutes give 5,400,000 ms. The comparison divides the maximum because
    // multiplying first would already wrap round: the largest count that still fits is
    // 307,445,734,561,825 minutes.
    const auto minutes = config_u64(app, k_auto_stop_minutes_key, k_default_auto_stop_minutes);
    // A number of minutes too large for milliseconds means never in practice.
    if (minutes > std::numeric_limits<std::uint64_t>::max() / k_ms_per_minute)
        return std::numeric_limits<std::uint64_t>::max();
    return minutes * k_ms_per_minute;
}

// Reading and emptying the slot is one step under the lock, so of two callers that want to stop
// the same recorder one gets it and the other gets null.
Slot take_live(MeetingsState& meetings) {
    return meetings.live_recorder.with([](Slot& slot) { return std::exchange(slot, nullptr); });
}

// Stops a recorder taken out of the slot, outside every lock; its writer
// has ended when this returns, whatever the stop answered.
Status stop_taken(Slot taken, std::string_view reason) {
    // The recorder itself is moved into the stop, so `taken` must not be null; callers check that
    // first.
    auto stopped = recorder::stop_recorder(std::move(*taken), reason);
    taken.reset();
    return stopped;
}

// The threads a recording's reports start read the application state (its
// capture, config.db); each holds it from the report on, not only from its
// first read, so whoever waits for the state's last holder before releasing
// what it holds waits for a thread that has not begun yet too.
std::shared_ptr<lib::AppState> hold_for_thread(const AppHandle& app) { return app.try_state<lib::AppState>(); }

void start_notice_thread(const AppHandle& app, bool raise) {
    // The kind is copied into a string of its own and the state is held by the capture, since the
    // thread runs on after the report has returned.
    hotkey::spawn_detached_thread([app, held = hold_for_thread(app),
                                   kind = std::string(raise ? k_notice_unheard : k_notice_gone)] {
        emit_mic_notice(app, kind);
    });
}

}  // namespace

recorder::RecorderOptions meeting_options(const AppHandle& app, MeetingsState& meetings, std::string id,
                                          std::filesystem::path folder, std::string title, store::MeetingKind kind,
                                          bool resumed, std::string language) {
    auto options = recorder::recorder_options(std::move(id), std::move(folder), std::move(title));
    options.window_shown = meetings.window_shown;
    options.kind = kind;
    options.echo_cancel = false;
    // The echo rule applies to calls alone; an in-person meeting gets false even with the setting
    // on.
    options.echo_rule = kind == store::MeetingKind::call && echo_rule(app);
    options.resume = resumed;
    options.language = std::move(language);
    options.auto_stop_ms = auto_stop_ms(app);
    return options;
}

Result<MeetingStarted> start_meeting(const AppHandle& app, MeetingsState& meetings, StartRequest request) {
    if (auto on = meeting_control_switched_on(app); !on) return fail(on.error());

    std::string language;
    if (request.language) {
        // Stored ahead of the sign-in check, so a start that is refused further down has still
        // changed the language setting.
        auto stored = store_meeting_language(app, *request.language);
        if (!stored) return fail(std::move(stored.error()));
        language = std::move(*stored);
    } else {
        language = meeting_language(app);
    }

    if (!signed_in(app)) return fail(std::string(k_auth_required_error));

    const bool resumed = request.resume_id.has_value();
    store::MeetingKind kind = store::MeetingKind::call;
    if (resumed) {
        // The id becomes part of a path on the next line, so it has to pass the id check before
        // that.
        if (!store::is_meeting_id(*request.resume_id)) return fail(std::string(store::k_invalid_meeting_id));
        // Read before the slot is taken, so an unreadable journal is reported without touching
        // whatever the slot holds.
        auto replay = read_journal(meetings.meetings_dir / *request.resume_id);
        if (!replay) return fail(std::move(replay.error()));
        // A resumed meeting keeps its kind, whatever the caller asked for.
        kind = replay->kind;
    } else {
        auto asked = kind_of(request.kind);
        if (!asked) return fail(std::move(asked.error()));
        kind = *asked;
    }

    // Held for the whole start, so that a second start waits and then finds this one.
    return meetings.live_recorder.with([&](Slot& slot) -> Result<MeetingStarted> {
        if (slot && slot->state() != store::RecorderState::stopped)
            return fail(std::string(k_already_recording_error));
        // A recorder that stopped by itself and was not cleaned up yet goes now.
        slot.reset();

        // A resumed meeting goes on under its old id and in its old folder; any other start gets a
        // fresh id.
        std::string id = resumed ? *request.resume_id : ulid::generate();
        if (!store::is_meeting_id(id)) return fail(std::string(store::k_invalid_meeting_id));

        std::error_code error;
        std::filesystem::create_directories(meetings.meetings_dir, error);
        if (error) return fail(fmt::format(k_meetings_dir_error, error.message()));

        // The trimmed text only decides whether there is a title. A title of blanks gives the
        // default, while " Plan " is kept with its blanks.
        const bool titled = request.title && !text::trim_unicode(*request.title).empty();
        std::string title = titled ? *request.title : std::string(k_default_meeting_title);

        auto folder = store::meeting_dir(meetings.meetings_dir, id);
        if (!folder) return fail(std::move(folder.error()));

        if (resumed) {
            // Read again, now under the slot lock, because a stop by id may have finished the
            // journal since the first read. A language recorded there wins over the requested one,
            // which then remains only as the stored setting.
            auto replay = read_journal(*folder);
            if (!replay) return fail(std::move(replay.error()));
            if (replay->language) language = *replay->language;
        }
        auto options = meeting_options(app, meetings, id, *folder, title, kind, resumed, language);
        // Copied now for the log line, because the options are moved into the recorder next.
        const bool echo_cancel = options.echo_cancel;

        auto started = recorder::start_recorder(std::move(options), meetings.uploader_hook,
                                                std::make_shared<MeetingSink>(app), recorder::source_config(app, kind));
        // A failed start leaves the slot empty, as it was cleared above, so the next attempt is
        // not refused as already recording.
        if (!started) return fail(std::move(started.error()));

        log::info(k_log_target, k_meeting_started_line, id, meeting_kind_debug(kind), resumed, echo_cancel, language);
        kick_uploader(app);
        // The slot is filled only with a recorder that has started. Should that one stop at once,
        // its clean-up thread waits for this lock and then finds it here.
        slot = std::make_shared<recorder::Recorder>(std::move(*started));
        return MeetingStarted{.id = std::move(id),
                              .title = std::move(title),
                              .kind = kind,
                              .resumed = resumed,
                              .language = std::move(language)};
    });
}

Status stop_meeting(const AppHandle& app, MeetingsState& meetings, std::optional<std::string> id) {
    if (auto on = meeting_control_switched_on(app); !on) return on;
    if (id) {
        // Decided and finished under the slot lock: a continue of the same
        // meeting recovers its journal while it holds the slot, and a journal
        // has one writer at a time. None: the id is the live meeting's.
        auto finished = meetings.live_recorder.with([&](Slot& slot) -> std::optional<Status> {
            // No value sends the live meeting on to the ordinary stop below. A recorder of the
            // same id that has stopped does not count as live, so its journal is finished here
            // instead.
            if (slot && slot->state() != store::RecorderState::stopped && slot->id() == *id) return std::nullopt;
            return store::finish_interrupted(meetings.meetings_dir, *id, *meetings.uploader_hook);
        });
        // Two levels are tested: the optional says whether the id was dealt with above, the status
        // inside it whether that worked. The retention follows success only.
        if (finished) {
            if (!*finished) return *finished;
            apply_retention(app, meetings);
            return {};
        }
    }
    auto taken = take_live(meetings);
    if (!taken) return fail(std::string(k_not_recording_error));
    auto stopped = stop_taken(std::move(taken), recorder::k_reason_user);
    // Comes before the check of the result: the recorder has left the slot and its writer has
    // ended even when the stop reports an error, so the microphone must not stay open for it.
    release_mic_after_meeting(app);
    if (!stopped) return stopped;
    apply_retention(app, meetings);
    return {};
}

// Runs under the slot lock, so no other thread can take the recorder out and stop it in the middle
// of the change. A recorder that has stopped but still sits in the slot is passed on too, and
// set_paused decides the answer.
Status pause_meeting(const AppHandle& app, MeetingsState& meetings, recorder::Pausing action) {
    if (auto on = meeting_control_switched_on(app); !on) return on;
    return meetings.live_recorder.with([&](Slot& slot) -> Status {
        if (!slot) return fail(std::string(k_not_recording_error));
        return recorder::set_paused(*slot, action);
    });
}

bool meeting_live(const AppHandle& app) {
    auto meetings = app.try_state<MeetingsState>();
    if (!meetings) return false;
    const auto live = meetings->live_recorder.try_with(
        [](Slot& slot) { return slot && slot->state() != store::RecorderState::stopped; });
    // Does not wait for the slot: when another thread holds it, perhaps in the middle of a start,
    // there is no value and the answer is true. A caller can therefore be told "live" when nothing
    // records, but is not held up.
    return live.value_or(true);
}

// Unlike stop_meeting it does not ask the meetings switch, so a meeting can also be ended after
// the switch went off. A failed stop is logged and the id is answered all the same, because the
// recorder is gone from the slot by then.
std::optional<std::string> end_active_meeting(const AppHandle& app, std::string_view reason) {
    auto meetings = app.try_state<MeetingsState>();
    if (!meetings) return std::nullopt;
    auto taken = take_live(*meetings);
    if (!taken) return std::nullopt;
    // Taken now, as the recorder is moved away on the next line.
    std::string id = taken->id();
    if (auto stopped = stop_taken(std::move(taken), reason); !stopped)
        log::warn(k_log_target, k_meeting_end_failed_line, reason, stopped.error());
    release_mic_after_meeting(app);
    log::info(k_log_target, k_meeting_ended_line, reason);
    return id;
}

bool wait_upload_settled(const AppHandle& app, std::string_view id, std::chrono::milliseconds limit) {
    if (!store::is_meeting_id(id)) return false;
    auto meetings = app.try_state<MeetingsState>();
    if (!meetings) return false;
    // The uploader may be waiting out its idle pause; the last segments and the end go now.
    meetings->uploader_hook->wake();
    const auto folder = meetings->meetings_dir / std::string(id);
    // Measured on the monotonic clock, so a change of the system time neither shortens nor
    // stretches the wait.
    const std::int64_t start = clock::monotonic_ms();
    for (;;) {
        // Any state other than pending ends the wait, so true means settled and not necessarily
        // uploaded. The state is looked at before the limit, so even a limit of 0 gets one look,
        // and a last look follows the final sleep; the wait can overrun by about one poll.
        if (store::upload_text(uploader::read_upload_state(folder)) != store::k_upload_pending) return true;
        if (clock::monotonic_ms() - start >= limit.count()) return false;
        clock::sleep_for(k_upload_settle_poll);
    }
}

void MeetingSink::on_meeting_state(const recorder::MeetingStateEvent& event) {
    using store::RecorderState;
    m_app.emit(std::string(k_meeting_state_event), recorder::ser_state_event(event));

    if (std::ranges::find(event.warnings, k_me_unheard_warning) != event.warnings.end()) {
        const bool raise = event.state == RecorderState::recording;
        // exchange answers the previous value, so a thread starts only on a change. The first
        // report with the warning while recording turns false into true and sends "unheard"; the
        // next finds true and sends nothing; one without the warning turns it back and sends
        // "gone". The warning in any other state counts as gone too.
        if (m_unheard.exchange(raise) != raise) start_notice_thread(m_app, raise);
    } else if (m_unheard.exchange(false)) {
        start_notice_thread(m_app, false);
    }

    if (event.state == RecorderState::recording || event.state == RecorderState::stopped) calldetect::wake_detector();
    // The clean-up waits for this writer thread, so it cannot run here.
    if (event.state == RecorderState::stopped)
        hotkey::spawn_detached_thread(
            [app = m_app, held = hold_for_thread(m_app), id = event.id] { meeting_ended_cleanup(app, id); });
}

void MeetingSink::on_meeting_levels(const recorder::MeetingLevels& levels) {
    m_app.emit(std::string(k_meeting_levels_event), recorder::ser_levels(levels));
}

// Each slot looks the meetings state up when it is called, not when it is installed, and answers
// none, false or 0 without one.
void install_meeting_slots() {
    auto& svc = slots::slots();
    svc.end_active_meeting = [](const AppHandle& app, const std::string& reason) {
        return end_active_meeting(app, reason);
    };
    svc.wait_upload_settled = [](const AppHandle& app, const std::string& id, std::chrono::milliseconds limit) {
        return wait_upload_settled(app, id, limit);
    };
    svc.meeting_live = [](const AppHandle& app) { return meeting_live(app); };
    svc.meetings_not_uploaded = [](const AppHandle& app) -> std::uint64_t {
        auto meetings = app.try_state<MeetingsState>();
        return meetings ? uploader::not_uploaded_count(meetings->meetings_dir) : 0;
    };
}

void register_meeting_control_commands() {
    // An argument the front end leaves out stays absent and takes its default in start_meeting:
    // the default title, a call, the stored language, a new meeting.
    lib::register_command("meeting_start", [](lib::CommandCall& call) {
        StartRequest request{.title = std::move(call.opt_text("title")),
                             .resume_id = std::move(call.opt_text("resumeId")),
                             .kind = std::move(call.opt_text("kind")),
                             .language = std::move(call.opt_text("language"))};
        auto started = start_meeting(call.app(), call.state<MeetingsState>(), std::move(request));
        return started ? Answer::ok(meeting_started_json(*started)) : Answer::error(std::move(started.error()));
    });
    lib::register_command("meeting_stop", [](lib::CommandCall& call) {
        return lib::null_or_error(stop_meeting(call.app(), call.state<MeetingsState>(), std::move(call.opt_text("id"))));
    });
    // Builds one handler per action; the action is captured by value because the handler is used
    // long after this function has returned.
    const auto pausing = [](recorder::Pausing action) {
        return [action](lib::CommandCall& call) {
            return lib::null_or_error(pause_meeting(call.app(), call.state<MeetingsState>(), action));
        };
    };
    lib::register_command("meeting_pause", pausing(recorder::Pausing::pause));
    // Lifts a pause of the recorder in the slot. Continuing an interrupted meeting is a
    // "meeting_start" with "resumeId" instead.
    lib::register_command("meeting_resume", pausing(recorder::Pausing::resume));
}

}  // namespace vesk_lib::meetings::commands
