#pragma once
// The hotkey thread: turns the listener's stamped HotkeyEvent values into
// the life of one take. It starts the microphone take, decides whether a
// push-to-talk press counts (300 ms), announces the recording, stops it and
// hands it to the dictation pipeline, cancels it, and starts the
// combination flows (re-paste, rewrite, prompt, translate, manual start).
// The front end's `start_recording` and `cancel_recording` commands share
// its operations.
//
// Whether a take is recording is always read from the audio capture, so a
// take started or ended elsewhere (the front end, the watchdog) is seen at
// the next event. Every time rule runs on the monotonic clock of the clock
// seam: the minimum hold between the press's and the release's stamps (or,
// while waiting, between the press's stamp and now); the key-check and
// cancel windows between the stored instant and the moment the event is
// handled.
//
// Threading: hotkey_event_loop runs on the one hotkey thread and handles
// events in their order; the re-paste runs on it and blocks it. The other
// operations are safe from any thread that is not the main thread (they
// query windows and sleep). The config.db lock is taken only to load the
// settings; each return slot's lock only to copy or swap its value.
//
// Setup:
//   hotkey::listener::spawn_hotkey_threads(app, hotkey::hotkey_event_loop);
//   hotkey::register_hotkey_flow_commands();

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotkey/combinations.h"
#include "hotkey/listener.h"
#include "dictation/pipeline.h"
#include "dictation/rewrite_flows.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::hotkey {


// A push-to-talk press shorter than this keeps nothing; the take is
// announced when it is reached.
inline constexpr std::int64_t k_minimum_hold_ms = 300;
// A dictation press this soon after the settings polled for a new
// dictation key belongs to that capture.
inline constexpr std::int64_t k_key_check_window_ms = 500;
// Another key pressed this soon after a push-to-talk press was a shortcut,
// not dictation: the take is cancelled.
inline constexpr std::int64_t k_cancel_window_ms = 1000;
// The longest real-time wait between looks at the seam's clock while a
// press is pending, so a test clock that is moved by hand is noticed.
inline constexpr std::chrono::milliseconds k_pending_poll_slice{10};

// ---- Events (with "recording-processing" and "recording-error", which the
// rewrite flows emit too: dictation/rewrite_flows.h) ----
inline constexpr const char* k_recording_started_event = "recording-started";
inline constexpr const char* k_recording_too_short_event = "recording-too-short";
inline constexpr const char* k_transcription_silenced_event = "transcription-silenced";
inline constexpr const char* k_cancelled_payload = "cancelled";

// ---- Texts ----
inline constexpr std::string_view k_sign_in_to_dictate = "Sign in to start dictating.";
inline constexpr std::string_view k_not_recording = "Not recording";
inline constexpr std::string_view k_combo_label_fallback = "combo";

// ---- Log lines ----
inline constexpr std::string_view k_shortcut_during_pending_log = "[hotkey] shortcut within the first {} ms → nothing kept";
inline constexpr std::string_view k_key_check_log = "[hotkey] press taken by the key check → nothing recorded";
inline constexpr std::string_view k_pressed_log = "[hotkey] Pressed mode={} is_recording={} in_flight={}";
inline constexpr std::string_view k_pressed_while_recording_log = "[hotkey] Pressed while recording → transcribe";
inline constexpr std::string_view k_start_failed_log = "[hotkey] start_recording failed: {}";
inline constexpr std::string_view k_too_short_log = "[hotkey] released after {} ms (under {} ms) → ignored, nothing kept";
inline constexpr std::string_view k_released_log = "[hotkey] released → transcribe";
inline constexpr std::string_view k_escape_prompt_log = "[hotkey] ESC → closing rewrite prompt";
inline constexpr std::string_view k_escape_cancel_log = "[hotkey] ESC pressed → cancelling recording";
inline constexpr std::string_view k_other_key_cancel_log = "[hotkey] shortcut {} ms into the hold → recording cancelled";
inline constexpr std::string_view k_other_key_kept_log = "[hotkey] shortcut after {} ms of dictation → kept";
inline constexpr std::string_view k_repaste_log = "[hotkey] {} → re-paste last transcript";
inline constexpr std::string_view k_repaste_failed_log = "[hotkey] repaste failed: {}";
inline constexpr std::string_view k_rewrite_log = "[hotkey] {} → instant rewrite";
inline constexpr std::string_view k_rewrite_signed_out_log = "[rewrite] not signed in";
inline constexpr std::string_view k_prompt_log = "[hotkey] {} → edit with prompt";
inline constexpr std::string_view k_translate_log = "[hotkey] {} → translate";
inline constexpr std::string_view k_manual_stop_log = "[hotkey] ManualStart: already recording → transcribe";
inline constexpr std::string_view k_manual_start_failed_log = "[hotkey] ManualStart start_recording failed: {}";
inline constexpr std::string_view k_duplicate_stop_log =
    "[hotkey] stop_and_transcribe_async: already stopping, skipping duplicate";
inline constexpr std::string_view k_cmd_start_log = "[cmd] start_recording invoked from frontend (frontmost app: {})";
inline constexpr std::string_view k_cmd_start_succeeded_log = "[cmd] start_recording succeeded";
inline constexpr std::string_view k_cmd_start_failed_log = "[cmd] start_recording failed: {}";
inline constexpr std::string_view k_cmd_cancel_log = "[cmd] cancel_recording — discarding audio";

// The diagnostics event of a front-end start that failed.
inline constexpr std::string_view k_start_diag_kind = "audio";
inline constexpr std::string_view k_start_diag_title = "starting the microphone failed: {}";
inline constexpr std::string_view k_start_diag_place = "cmd::start_recording";

// ---- The hand-over to the pipeline ----

// Starts the pipeline run of a stopped take (TakeResult: the samples, or
// the user message of a stop that failed) without waiting for it. Unless
// another is installed, spawn_hotkey_transcription starts
// hotkey_transcription_task on a thread of its own; tests install a
// stand-in. An empty function puts that default back. Answers the starter
// installed before.
using TranscriptionStarter = std::function<void(const vesk::shell::AppHandle&, TakeResult)>;
TranscriptionStarter install_transcription_starter(TranscriptionStarter starter);

// ---- The thread and its operations ----

// The hotkey thread's body; returns when every sender of the channel is gone.
void hotkey_event_loop(listener::StampedReceiver events, vesk::shell::AppHandle app);

// Makes a started take visible: press pending cleared, started by hotkey
// set, speaker mute, tray, cue "start", "recording-started", focus snapshot.
void announce_recording_started(const vesk::shell::AppHandle& app);

// Stops the take and hands it to the pipeline; a stop already in progress
// makes this one a logged no-op.
void stop_and_transcribe_async(const vesk::shell::AppHandle& app);

// Stops the take and drops it: stream closed unless mic_always_on, speaker,
// tray, cue "cancel", "transcription-silenced" with "cancelled".
void cancel_recording_from_hotkey(const vesk::shell::AppHandle& app);

// Drops a take that was never announced; no event, cue, tray or speaker change.
void stop_recording_discard(const vesk::shell::AppHandle& app);

// The body of the command `start_recording`: null or the error text.
Status start_recording_from_frontend(const vesk::shell::AppHandle& app, lib::AppState& state);

// The body of the command `cancel_recording`: "Not recording" when no take
// runs; otherwise the take is discarded and null answered.
Status cancel_recording(const vesk::shell::AppHandle& app, lib::AppState& state);

// The label of a combination's slot for the log lines, "combo" when empty.
std::string combo_log_label(listener::ComboAction action);

// Attaches `start_recording`, `cancel_recording` and the rewrite and
// translate commands (register_rewrite_flow_commands) to the dispatcher.
void register_hotkey_flow_commands();

}  // namespace vesk_lib::hotkey
