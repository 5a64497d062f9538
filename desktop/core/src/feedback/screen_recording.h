#pragma once
// The feedback report's screen recording, made by the core: this desktop's
// web view offers no display capture. The platform's recorder films the
// screen; with the voice asked for, a microphone stream of our own (the
// chosen microphone, else the default one) feeds it the user's voice. The
// finished file goes into the draft as "screen-recording.webm" through the
// draft's own add path and limits; it is never written to disk.
//
// Threading: start, status and cancel run on the main thread, finish as a
// task of the asynchronous runtime. One mutex guards the recording slot and
// is held only to look at it or to take the recording out; the encoder's
// drain and the draft's add happen outside it.
//
//   start_screen_recording(true, chosen_microphone);
//   ... screen_recording_status() ...
//   auto added = finish_screen_recording();   // or cancel_screen_recording()

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feedback/draft.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::feedback_capture {

inline constexpr std::string_view k_recording_name = "screen-recording.webm";
inline constexpr std::string_view k_recording_mime = "video/webm";
// Followed by the reason, e.g. "recording_failed: the recording did not end in time".
inline constexpr std::string_view k_recording_failed_prefix = "recording_failed: ";
// The loudest voice sample at or below which nothing was heard: the front
// end's own rule for recordings it makes (2 of 128 steps from silence).
inline constexpr float k_recording_heard_nothing_peak = 2.0f / 128.0f;

inline constexpr std::string_view k_recording_started_log = "[feedback] screen recording started{}";
inline constexpr std::string_view k_recording_no_voice_log = "[feedback] screen recording without voice: {}";
inline constexpr std::string_view k_recording_start_failed_log = "[feedback] screen recording not started: {}";
inline constexpr std::string_view k_recording_kept_log = "[feedback] screen recording {} ms, {} bytes{}";
inline constexpr std::string_view k_recording_failed_log = "[feedback] screen recording failed: {}";
inline constexpr std::string_view k_recording_discarded_log = "[feedback] screen recording discarded";

// Whether the installed recorder can record on this desktop.
bool screen_recording_available();

// Starts recording; answers "already_recording" while one runs and
// "unavailable" when this desktop cannot record. A voice asked for but no
// microphone to be had gives a recording without voice.
Status start_screen_recording(bool with_voice, const std::optional<std::string>& microphone);

// {"recording": bool, "elapsed_ms": n}: recording is false once a
// recording broke off by itself, until it is finished or cancelled.
Json screen_recording_status();

// Ends the recording and adds it to the draft: answers its description, the
// draft's error ("too_many", "too_large:N"), "not_recording", or
// "recording_failed: " and the reason. The recording is gone afterwards.
Result<AttachmentInfo> finish_screen_recording();

// Drops a running recording; answers whether there was one.
bool cancel_screen_recording();

}  // namespace vesk_lib::feedback_capture
