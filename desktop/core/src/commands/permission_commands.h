#pragma once
// The permission commands of the onboarding and the settings screen. This
// desktop asks for neither a microphone permission nor an accessibility
// right, so the answers are fixed: the microphone is granted, requests
// succeed at once. The two settings commands are the only ones that try to
// do something: the microphone privacy page is shown as the desktop's own
// sound settings where we know them (and refused elsewhere), while the
// accessibility page would be opened by a program named "open", which on
// this desktop is an unrelated system tool and is never started.
//
// Threading: the synchronous bodies run on the main thread, the
// asynchronous ones on the runtime's workers. LAST_MIC_PERMISSION is read
// and replaced under its own mutex in one step.
//
//   register_permission_commands();   // during the setup, before the event loop runs

#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_permission_log_target = "vesk_lib";

// Microphone permission answers.
inline constexpr std::string_view k_mic_granted = "granted";
inline constexpr std::string_view k_mic_not_determined = "not_determined";

// Settings targets.
inline constexpr std::string_view k_mic_settings_uri = "ms-settings:privacy-microphone";
inline constexpr std::string_view k_accessibility_opener = "open";
inline constexpr std::string_view k_accessibility_settings_uri =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

inline constexpr std::string_view k_open_settings_failed_error = "Failed to open System Settings: {}";

// Log lines.
inline constexpr std::string_view k_check_mic_log = "[cmd] check_microphone_permission \u2192 {}";
inline constexpr std::string_view k_request_mic_log = "[cmd] request_microphone_permission (blocking up to 30s)";
inline constexpr std::string_view k_request_mic_answer_log = "[cmd] request_microphone_permission \u2192 {}";
inline constexpr std::string_view k_open_mic_settings_log = "[cmd] open_microphone_settings";
inline constexpr std::string_view k_open_accessibility_log = "[cmd] open_accessibility_settings";
inline constexpr std::string_view k_check_accessibility_log = "[cmd] check_accessibility \u2192 {}";

// The event that tells the settings screen the accessibility state, once,
// a second after the start.
inline constexpr std::string_view k_accessibility_status_event = "accessibility-status";
inline constexpr std::string_view k_request_accessibility_log = "[cmd] request_accessibility_permission \u2192 {}";

// The permission value check_microphone_permission reported last; empty at start.
Guarded<std::optional<std::string>>& last_mic_permission();

// The answer check_accessibility reported last; empty at start.
Guarded<std::optional<std::string>>& last_accessibility_answer();

// Body of a start-up thread: sleeps 1 s on the clock seam, then emits
// "accessibility-status" with true to every window.
void emit_accessibility_status_later(const vesk::shell::AppHandle& app);

// The answer of open_accessibility_settings: the program named "open" is
// treated as absent whatever the search path holds, so the answer is
// always "Failed to open System Settings: " + the system's "not found" text.
std::string accessibility_settings_failure();

// Attaches check_microphone_permission, request_microphone_permission,
// open_microphone_settings, open_accessibility_settings,
// request_accessibility_permission, repair_accessibility, allow_typing and
// test_hotkey_tap to the dispatcher.
void register_permission_commands();

// Empties LAST_MIC_PERMISSION, as at start.
void reset_permission_state_for_tests();

}  // namespace vesk_lib::lib
