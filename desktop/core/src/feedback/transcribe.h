#pragma once
// The transcription of a feedback voice note: one attachment of the draft
// sent to the service's "/transcribe", answered with the text it heard.
//
// Threading: the pure functions are safe from any thread.

#include <string>
#include <string_view>

#include "api/http.h"
#include "util/result.h"

namespace vesk_lib::lib {
struct AppState;
}

namespace vesk_lib::feedback_capture {

inline constexpr std::string_view k_path_transcribe = "/transcribe";
inline constexpr std::string_view k_transcribe_failed_log = "[feedback] transcribe failed: {}";
inline constexpr std::string_view k_voice_note_file_name = "voice-note.ogg";
inline constexpr std::string_view k_auto_language = "auto";
inline constexpr std::chrono::milliseconds k_transcribe_timeout{120'000};

// The form's two parts: the data as the file "voice-note.ogg" of the given
// content type, then the language ("auto" for an empty setting). An error
// text when the content type is not a valid media type.
Result<std::vector<api::FormPart>> transcribe_form(std::string data, std::string_view mime, std::string_view language);

// The service's answer: the trimmed "text" of a 200 answer (empty without
// one), or "offline", "decode: " + cause, "auth-required" or "http_" +
// status. Logs the warning of a request that got no answer.
Result<std::string> transcribe_outcome(const api::HttpResult<api::Response>& answer);

// Sends the draft's attachment of that id to "/transcribe" and answers the
// text heard, or "not_found" (looked up before the session), "auth-required",
// the form's error text or what transcribe_outcome answers. Reads a copy of
// the attachment and never changes the draft. Blocks for the request (at
// most 120 seconds); no lock is held across it.
Result<std::string> feedback_transcribe(lib::AppState& state, std::string_view id);

// Attaches "feedback_transcribe" to the dispatcher.
void register_transcribe_command();

}  // namespace vesk_lib::feedback_capture
