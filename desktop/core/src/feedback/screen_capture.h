#pragma once
// Screenshots and screen recordings of the feedback report, taken by the
// core. This desktop's web view offers no display capture, so the core
// reads the screen itself and adds the picture to the draft as a PNG named
// as the front end names its own ("screenshot-2.png" for the draft's second
// screenshot). The screen recording is the core's too (screen_recording.h);
// the recording commands are attached here.
//
// Threading: feedback_capture_screen runs as a task of the asynchronous
// runtime and holds the draft's lock only for the add; the other commands
// and discard_captures run on the main thread.
//
//   register_screen_commands();
//   slots::slots().discard_feedback_captures = [] { discard_captures(); clear_draft(); };

#include <string_view>

#include "feedback/draft.h"
#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::feedback_capture {

inline constexpr std::string_view k_voice_discarded_log = "[feedback] voice note discarded";
inline constexpr std::string_view k_screenshot_log = "[feedback] screenshot {}x{}, {} bytes";
inline constexpr std::string_view k_screenshot_failed_log = "[feedback] screenshot failed: {}";

inline constexpr std::string_view k_capture_unavailable_error = "unavailable";
// Followed by the reason, e.g. "screenshot_failed: cannot open the X display".
inline constexpr std::string_view k_screenshot_failed_prefix = "screenshot_failed: ";
inline constexpr std::string_view k_screenshot_mime = "image/png";

// {"screenshot": "native", "recording": "native", "needs_permission": false, "hint": null};
// "recording" is "unavailable" where this desktop cannot record.
Json capture_capabilities_json();

// Reads the installed screen, encodes it as PNG and adds it to the draft
// under the next screenshot name; answers the new attachment or the draft's
// own error ("too_many", "too_large:N"), or "screenshot_failed: " and the
// reason when there is no picture. The draft is unchanged by a failure.
Result<AttachmentInfo> capture_screen_to_draft();

// {"recording": false, "elapsed_ms": 0}
Json record_status_json();

// The exit clean-up: ends a running voice note and drops it (logged), and
// drops a running screen recording (logged).
void discard_captures();

// Attaches feedback_capture_screen and the four feedback_record_ commands.
void register_screen_commands();

}  // namespace vesk_lib::feedback_capture
