#pragma once
// Starting, stopping, pausing and resuming a meeting recording, ending the
// live one at exit or sign-out, and the sink that turns a recording's
// reports into events for the front end.
//
//   auto started = start_meeting(app, meetings, {.title = "Weekly"});       // "meeting_start"
//   auto stopped = stop_meeting(app, meetings, std::nullopt);               // "meeting_stop"
//   auto paused = pause_meeting(app, meetings, recorder::Pausing::pause);   // "meeting_pause"
//   if (auto id = end_active_meeting(app, "quit")) wait_upload_settled(app, *id, 8s);
//   register_meeting_control_commands();                                    // during the setup
//
// Threading: every body may block for as long as a recorder takes to open
// its streams or to finish its writer, so none runs on the main thread (the
// commands are registered to run as tasks). start_meeting holds the live
// slot for the whole start, so two starts cannot both succeed and a stop,
// pause or resume waits until the start is over; a stop takes the recorder
// out under the slot lock and stops it after letting go. The sink runs on
// the recorder's writer thread and never blocks it: the notice and the
// clean-up after a stop run on threads of their own.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/meeting_commands.h"
#include "meetings/meetings_state.h"
#include "meetings/recorder.h"
#include "meetings/segment_writer.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::meetings::commands {

inline constexpr std::string_view k_meeting_state_event = "meeting-state";
inline constexpr std::string_view k_meeting_levels_event = "meeting-levels";
inline constexpr std::string_view k_me_unheard_warning = "me_unheard";

inline constexpr std::string_view k_default_meeting_title = "Meeting";
inline constexpr std::string_view k_auto_stop_minutes_key = "meeting_auto_stop_minutes";
inline constexpr std::uint64_t k_default_auto_stop_minutes = 5;

inline constexpr std::string_view k_auth_required_error = "auth-required";
inline constexpr std::string_view k_already_recording_error = "already_recording";
inline constexpr std::string_view k_not_recording_error = "not_recording";
inline constexpr std::string_view k_invalid_kind_error = "invalid_kind";
inline constexpr const char* k_meetings_dir_error = "meetings dir: {}";

inline constexpr const char* k_meeting_started_line =
    "[meetings] meeting {} started ({}, resume: {}, echo cancel: {}, language: {})";
inline constexpr const char* k_meeting_ended_line = "[meetings] meeting ended ({})";
inline constexpr const char* k_meeting_end_failed_line = "[meetings] ending the meeting ({}) failed: {}";

// How often the exit looks whether the ended meeting's upload has settled.
inline constexpr std::chrono::milliseconds k_upload_settle_poll{200};

// The arguments of "meeting_start"; each may be absent.
struct StartRequest {
    std::optional<std::string> title;
    std::optional<std::string> resume_id;
    std::optional<std::string> kind;
    std::optional<std::string> language;
};

// Errors, in the order they are checked: "meetings_disabled",
// "invalid_language", "set_value meeting_language: {}", "auth-required",
// "invalid_meeting_id", the journal's read error, "invalid_kind",
// "already_recording", "meetings dir: {}", the folder's error and the
// recorder's start error. A given language stays stored whatever follows.
Result<MeetingStarted> start_meeting(const vesk::shell::AppHandle& app, MeetingsState& meetings, StartRequest request);

// Without an id, or with the live meeting's: stops the live recording.
// With another id: finishes that interrupted meeting without recording,
// holding the live slot meanwhile so that no start continues it at once.
// Errors: "meetings_disabled", "not_recording", the store's finishing
// error, the recorder's "stopping". The microphone is let go either way.
Status stop_meeting(const vesk::shell::AppHandle& app, MeetingsState& meetings, std::optional<std::string> id);

// Errors: "meetings_disabled", "not_recording", and the recorder's
// "already_paused", "not_paused", "stopping", "not_recording", "recorder_gone".
Status pause_meeting(const vesk::shell::AppHandle& app, MeetingsState& meetings, recorder::Pausing action);

// Whether a meeting records now, for the exit's question and the sign-out,
// which the main thread asks too: it never waits for the live slot, and a
// slot held by someone else (a meeting starting) counts as live.
bool meeting_live(const vesk::shell::AppHandle& app);

// Takes whatever recorder the slot holds, stops it with the reason and lets
// the microphone go; answers its id, also when the stop failed (logged).
std::optional<std::string> end_active_meeting(const vesk::shell::AppHandle& app, std::string_view reason);

// Wakes the uploader once, then looks every 200 ms, through the clock seam,
// whether the meeting's upload is done, kept local or gone; false when the
// limit passed first or the id is no meeting id. Blocks the calling thread.
bool wait_upload_settled(const vesk::shell::AppHandle& app, std::string_view id, std::chrono::milliseconds limit);

// One per recording: emits its states and levels, raises and withdraws the
// "we can't hear you" notice, wakes call detection and, once the recording
// stopped, clears the live slot on a thread of its own.
class MeetingSink final : public recorder::RecorderSink {
public:
    explicit MeetingSink(vesk::shell::AppHandle app) : m_app(std::move(app)) {}
    void on_meeting_state(const recorder::MeetingStateEvent& event) override;
    void on_meeting_levels(const recorder::MeetingLevels& levels) override;

private:
    vesk::shell::AppHandle m_app;
    // True while this recording's notice stands; only a change starts a
    // notice thread, so "unheard" and "gone" alternate.
    std::atomic<bool> m_unheard{false};
};

// The recording options of a start: the recorder's defaults for the id,
// folder and title, with the shared window flag, the kind, the echo rule
// (calls only), resume, language and the automatic stop of the settings.
recorder::RecorderOptions meeting_options(const vesk::shell::AppHandle& app, MeetingsState& meetings, std::string id,
                                          std::filesystem::path folder, std::string title, store::MeetingKind kind,
                                          bool resumed, std::string language);

// Fills the slots through which the exit, the sign-out and the account
// wipe reach the live meeting: end_active_meeting, wait_upload_settled,
// meeting_live and meetings_not_uploaded.
void install_meeting_slots();

// Attaches "meeting_start", "meeting_stop", "meeting_pause" and
// "meeting_resume" to the dispatcher.
void register_meeting_control_commands();

}  // namespace vesk_lib::meetings::commands
