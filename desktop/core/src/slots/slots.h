#pragma once
// The one place where a lower part of the application reaches a higher one.
// A slot exists only where the caller sits below what it calls (the engines
// recording diagnostics, a feature ending a meeting that the command layer
// runs), or where a test replaces the feature to watch what its caller
// does; every other call goes straight to the feature. An empty slot means
// the feature is not running, and its caller goes on without it.
//
// Threading: filled during set-up on the main thread, before the event loop
// and before the capture starts its threads; read from any thread
// afterwards. forget_account_data is installed and called under its own
// mutex, since tests swap it while sessions are stored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::slots {

// One error event for the diagnostics queue.
struct DiagnosticsEvent {
    std::string kind;
    std::string title;
    std::string top_frame;
    std::string message;
    // Gather the live meeting's and dictation's ids with the event.
    bool with_context = true;
    std::int64_t time_ms = 0;
};

// One failed request that diagnostics::record_request_failure kept.
struct RequestFailure {
    std::string label;
    std::string url;
    // Absent when no answer came.
    std::optional<std::uint16_t> status;
    std::optional<std::chrono::milliseconds> duration;
};

struct Slots {
    // ---- Meetings: the recorder and the uploader ----
    // Ends a live meeting with the reason; answers the id of the one ended.
    std::function<std::optional<std::string>(const vesk::shell::AppHandle&, const std::string& reason)>
        end_active_meeting;
    // Waits up to the time for that meeting's upload to settle; answers
    // whether it settled (done, kept local or gone from the server).
    std::function<bool(const vesk::shell::AppHandle&, const std::string& id, std::chrono::milliseconds)>
        wait_upload_settled;
    // Whether a meeting records right now.
    std::function<bool(const vesk::shell::AppHandle&)> meeting_live;
    // How many local meetings have not finished their upload (what a
    // sign-out would lose); empty while this build keeps no meetings.
    std::function<std::uint64_t(const vesk::shell::AppHandle&)> meetings_not_uploaded;
    // The pending call offer: the detected call application's name, or nothing.
    std::function<std::optional<std::string>(const vesk::shell::AppHandle&)> meeting_call_offer;
    // Validates and stores the meeting language of the code; an error text on failure.
    std::function<Status(const vesk::shell::AppHandle&, const std::string& code)> set_meeting_language;
    // Starts the meetings' background work (upload task, call detection,
    // housekeeping) when the switch is on; the switch calls it when it turns on.
    std::function<void(const vesk::shell::AppHandle&)> start_meetings_background;

    // ---- Feedback and diagnostics ----
    std::function<void(const vesk::shell::AppHandle&, const std::vector<std::string>&)> add_dropped_files;
    std::function<void()> discard_feedback_captures;
    // Never fails toward the caller; may drop the event.
    std::function<void(const DiagnosticsEvent&)> record_diagnostics;
    // Turns a kept failed request into a diagnostics event of kind
    // "request"; the diagnostics queue fills it. Never fails toward the caller.
    std::function<void(const RequestFailure&)> record_request_failure;
    // Sends a first-use funnel event to the service without waiting for it;
    // answers whether it took the event (false when it cannot send it now).
    std::function<bool(const vesk::shell::AppHandle&, std::string_view event, const std::optional<std::string>& bucket)>
        send_funnel_event;

    // ---- Filled at set-up; tests replace them to watch the exit sequence ----
    // Starts a dictation, or stops the running one, as the hotkey would.
    std::function<void()> send_manual_start;
    std::function<void()> release_injector_clipboard;
    std::function<void(const vesk::shell::AppHandle&)> restore_speaker_mute;
    // Opens the recordings folder in the file manager; an error text on failure.
    std::function<Status(const vesk::shell::AppHandle&)> open_recordings_folder;
};

Slots& slots();

// Records through the slot, when it is filled.
void record_diagnostics(const DiagnosticsEvent& event);

// Whether a failed request is worth a look: no answer at all, the statuses
// that say our request was malformed (400, 413, 415) and server faults (500
// and above); the rest are ordinary answers the caller handles.
bool request_failure_kept(std::optional<std::uint16_t> status);

// Hands a request's outcome to record_request_failure when the slot is
// filled and the outcome is kept, so that an engine can report every
// attempt and only those worth a look become events.
void record_request_failure(const RequestFailure& failure);

// ---- The account's local data wipe ----
// store_session runs auth::forget_account_data when a new session belongs
// to another account than the one whose data is on this computer. A test
// installs a routine here to watch that call instead; it keeps the same
// contract: it takes the config.db lock itself and releases it before it
// returns (the caller must not hold it), emits no "auth-changed" and leaves
// the sign-in phase alone; on failure it answers the error text and the
// steps already done stay done.
using ForgetAccountData = std::function<Status(const vesk::shell::AppHandle&)>;

// Answers the routine installed before, so tests can put it back.
ForgetAccountData install_forget_account_data(ForgetAccountData routine);

// The routine a test installed, or an empty one.
ForgetAccountData installed_forget_account_data();

}  // namespace vesk_lib::slots
