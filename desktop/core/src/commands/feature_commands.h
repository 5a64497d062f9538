#pragma once
// What the feedback capture and the meeting calendar can do on this
// desktop, and the two switches of the feedback screen: the handling of
// files dropped on the main window and the cancel of a voice note. The
// capabilities are the feedback capture's (the core takes screenshots, and
// there is no screen recording); the calendar status is fixed here: there is
// no calendar.
//
// Threading: the bodies run on the main thread. FEEDBACK_DROPS is written
// there and read atomically by the drop handling of the window events. The
// voice-note stopper is installed during the setup, before the event loop
// runs, and only called afterwards.
//
//   register_feature_commands();
//   set_voice_note_stopper([] { return feedback_capture::stop_voice_thread().has_value(); });

#include <atomic>
#include <functional>
#include <string_view>

#include "feedback/screen_capture.h"
#include "shell/app.h"
#include "util/json.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_feedback_capture_log_target = "vesk_lib::feedback_capture";
inline constexpr std::string_view k_voice_note_discarded_log = feedback_capture::k_voice_discarded_log;
inline constexpr std::string_view k_meetings_disabled_error = "meetings_disabled";

// While true, files dropped on the main window go to the feedback draft;
// false at start. Only feedback_drops writes it.
extern std::atomic<bool> FEEDBACK_DROPS;

// Ends the running voice note and drops its samples; answers whether one
// was running. The feedback capture installs it when it starts; without one
// no voice note can be running.
using VoiceNoteStopper = std::function<bool()>;
void set_voice_note_stopper(VoiceNoteStopper stopper);

// Ends the running voice note, if any, drops it and logs that it was
// discarded: the cancel of the feedback view and the exit clean-up.
void discard_voice_note();

// {"screenshot": "native", "recording": "unavailable", "needs_permission": false, "hint": null}
Json feedback_capabilities_json();
// {"available": false, "access": "denied", "on": false}
Json calendar_status_json();

// Whether the meetings feature is on: the stored server_meetings or
// feature_meetings switch, or "meetings" in VESK_FEATURES. Without the
// managed AppState (before the setup) only the environment counts.
bool meetings_enabled(const vesk::shell::AppHandle& app);

// Attaches feedback_drops, feedback_capabilities, feedback_voice_cancel,
// feedback_screen_permission and meeting_calendar_status to the dispatcher.
void register_feature_commands();

// FEEDBACK_DROPS false and no stopper, as at start.
void reset_feature_state_for_tests();

}  // namespace vesk_lib::lib
