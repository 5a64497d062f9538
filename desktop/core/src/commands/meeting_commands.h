#pragma once
// The records the meeting commands answer to the front end, the meeting
// commands of the setup screen and the calendar, and the short threads the
// meetings side starts: the start-up housekeeping, the "we can't hear you"
// notice and the clean-up after a meeting stopped.
//
//   register_meeting_commands();                                   // during the setup
//   start_background(app);                                         // at start-up and when the switch turns on
//   std::thread(startup_housekeeping, app).detach();               // once the switch is on
//   std::thread(emit_mic_notice, app, std::string(k_notice_unheard)).detach();
//   std::thread(meeting_ended_cleanup, app, meeting_id).detach();  // for each stop report
//
// Every record is written as a JSON object with its members in the order
// they are declared here.
//
// Threading: the thread bodies and the command bodies may run on any
// thread but the main thread's own waits. Lock order: the recorder slot of
// MeetingsState, then a recorder's state lock inside it; the config.db
// mutex is taken alone, one read or write at a time. A recorder is released
// (and its writer joined) only once every lock is let go.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/journal.h"
#include "meetings/meetings_state.h"
#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::meetings::commands {

inline constexpr std::string_view k_log_target = "vesk_lib::meetings::commands";

inline constexpr std::string_view k_interrupted_meetings_line =
    "[meetings] {} interrupted meeting(s) can be continued or finished";
inline constexpr std::string_view k_unheard_notice_line = "[meetings] notice: we can't hear you on {} (default {})";
inline constexpr std::string_view k_mic_released_line = "[meetings] mic released after the meeting";

inline constexpr std::string_view k_notice_event = "call-suggestion";
inline constexpr std::string_view k_notice_unheard = "unheard";
inline constexpr std::string_view k_notice_gone = "gone";
inline constexpr std::string_view k_notice_app = "microphone";

// What "meeting_start" answers.
struct MeetingStarted {
    std::string id;
    std::string title;
    store::MeetingKind kind = store::MeetingKind::call;
    bool resumed = false;
    std::string language;  // as normalize_meeting_language gives it
    bool operator==(const MeetingStarted&) const = default;
};
Json meeting_started_json(const MeetingStarted& started);

// What "meeting_setup_status" and "meeting_request_permissions" answer.
// The fixed members say what this desktop offers: the microphone needs no
// permission, the output is recorded without one, and there is no echo
// cancellation.
struct MeetingSetupStatus {
    bool enabled = false;
    std::string platform = "windows";
    bool supported = true;
    std::optional<std::string> unsupported_reason;
    std::string microphone = "granted";
    std::string system_audio = "not_needed";
    std::optional<std::string> system_audio_settings_url;
    bool echo_cancel_available = false;
    bool echo_cancel = false;
    bool echo_rule = true;
    std::optional<std::string> recording;  // the live meeting's id
    std::vector<Json> unfinished;          // interrupted meetings' summaries, in listing order
    std::optional<std::string> upload;     // the uploader's last state
    bool call_suggest = true;
    std::vector<std::string> call_never;
    std::vector<std::string> call_apps;
    std::string language;
    std::vector<std::string> spoken_languages;
    std::string notes_language;
    bool operator==(const MeetingSetupStatus&) const = default;
};
Json meeting_setup_status_json(const MeetingSetupStatus& status);

// What the calendar commands answer; there is no calendar on this desktop.
struct CalendarStatus {
    bool available = false;
    std::string access = "denied";
    bool on = false;
    bool operator==(const CalendarStatus&) const = default;
};
Json calendar_status_json(const CalendarStatus& status);

// The payload of the microphone notice on "call-suggestion".
struct MeetingNotice {
    std::string kind;  // "unheard" or "gone"
    std::string app = std::string(k_notice_app);
    std::optional<std::string> device;        // the input in use
    std::optional<std::string> default_input;  // the system default; "unheard" only
    bool operator==(const MeetingNotice&) const = default;
};
// {"kind", "app", "device", "default"}
Json meeting_notice_json(const MeetingNotice& notice);

// "Call" or "InPerson", as the meeting's start line prints the kind.
std::string_view meeting_kind_debug(store::MeetingKind kind);

// The notice for its kind: the input device in use (none without one) and,
// for "unheard", the system's default input.
MeetingNotice notice_payload(const vesk::shell::AppHandle& app, std::string_view kind);

// Thread body: builds the notice, logs an "unheard" one and emits it on
// "call-suggestion"; a failed emission is ignored.
void emit_mic_notice(const vesk::shell::AppHandle& app, std::string kind);

// The setup screen's status from the settings, the live meeting, the
// interrupted meetings of the meetings folder and the uploader's last state.
MeetingSetupStatus meeting_setup_status(const vesk::shell::AppHandle& app, MeetingsState& meetings);

// Thread body, once per process start: runs the retention, then logs how
// many interrupted meetings wait to be continued or finished.
void startup_housekeeping(const vesk::shell::AppHandle& app);

// When the meetings switch is on: starts the upload task (kick_uploader),
// starts call detection (once per process; it never waits) and runs the
// housekeeping on a thread of its own. Returns at once; the process ends
// when the system refuses that thread.
void start_background(const vesk::shell::AppHandle& app);

// Lets the capture close the microphone stream a meeting kept open, unless
// the microphone is to stay open or a recorder in the slot has not stopped
// (a newer meeting's tap needs the stream). The slot is checked and the
// stream released under the slot lock, so a meeting cannot start between.
void release_mic_after_meeting(const vesk::shell::AppHandle& app);

// Thread body, for each stop report: takes the recorder of that id out of
// the slot once it has stopped and releases it outside the lock, applies a
// meetings switch-off that waited for the meeting's end, then releases the
// microphone, also when nothing was taken.
void meeting_ended_cleanup(const vesk::shell::AppHandle& app, std::string meeting_id);

// Stores "false" under "meeting_calendar_suggest" whatever was asked and
// answers the calendar status; "meetings_disabled" while the meetings
// switch is off.
Result<CalendarStatus> set_calendar(const vesk::shell::AppHandle& app);

// Attaches "meeting_setup_status", "meeting_request_permissions" and
// "meeting_calendar_set" to the dispatcher, and tells the local meeting
// commands which meeting is live.
void register_meeting_commands();

}  // namespace vesk_lib::meetings::commands
