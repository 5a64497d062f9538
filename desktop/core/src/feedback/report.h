#pragma once
// The feedback report: the diagnostics the dialog shows and sends, the
// multipart form of one report, and how the service's answer to it reads.
// Every text of the log that leaves the computer is scrubbed, once when the
// diagnostics are collected and once more when the report is built.
//
// Threading: the pure functions are safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "feedback/diagnostics_queue.h"
#include "feedback/draft.h"
#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {
struct AppState;
}

namespace vesk_lib::feedback {

inline constexpr std::string_view k_report_log_target = "vesk_lib::feedback";
inline constexpr std::string_view k_path_feedback = "/feedback";
inline constexpr std::string_view k_send_failed_log = "[feedback] send failed: {}";
inline constexpr std::string_view k_report_sent_log = "[feedback] report {} sent ({})";
inline constexpr std::string_view k_app_version = "1.10.18";
inline constexpr std::string_view k_os = diagnostics::k_platform_os;
inline constexpr std::string_view k_arch = diagnostics::k_platform_arch;
inline constexpr std::chrono::milliseconds k_send_timeout{300'000};
// The error texts a failed request answers, shared with the transcription.
inline constexpr std::string_view k_http_status_error = "http_{}";
inline constexpr std::string_view k_decode_error = "decode: {}";
inline constexpr std::string_view k_offline_error = "offline";
inline constexpr std::string_view k_auth_required_error = "auth-required";

// The context part of a report: the six facts taken by name from the
// diagnostics, each a text (empty when missing, null or not a text), in
// byte order of their names, written without white space. The log is not
// part of it.
std::string report_context(const Json& diagnostics);

// Why the form builder refuses this content type, as the HTTP client words
// a refused part; nothing for a valid media type (type "/" subtype, both
// tokens, then optional parameters).
std::optional<std::string> media_type_error(std::string_view mime);

// The whole file as UTF-8, each invalid sequence replaced by U+FFFD;
// nothing when it cannot be read.
std::optional<std::string> read_text_lossy(const std::filesystem::path& path);

// The service's answer to a sent report: the JSON body of a 2xx answer, or
// "offline", "timeout", "decode: " + cause, "http_429 retry_after=" +
// seconds, "http_429", "auth-required" or "http_" + status. Logs the
// warning of a request that got no answer.
Result<Json> send_outcome(const api::HttpResult<api::Response>& answer);

// "#" and the first 8 characters of the answer's id text; "#" without one.
std::string report_reference(const Json& answer);

// The diagnostics the dialog shows, members in this order: "app_version",
// "os", "arch", "session_type" (null), "meeting_id" (the meeting being
// recorded, or null), "dictation_id" (the newest dictation with audio, or
// null), "log" (the scrubbed tail of the log file, empty when unreadable).
// Takes the config.db lock for its one query. Never fails.
Json feedback_diagnostics(const vesk::shell::AppHandle& app);

// The parts "kind", "body", then with diagnostics "context" and, unless the
// re-scrubbed log is empty, "log", then one file part per attachment ("voice"
// for the voice note, "attachment" for the others) in their order. An error
// text when an attachment's content type is no media type. The attachment
// parts borrow their bytes: `attachments` must outlive the send.
Result<std::vector<api::FormPart>> build_report_form(std::string_view kind, std::string_view body,
                                                     const std::optional<Json>& diagnostics,
                                                     const std::vector<feedback_capture::Attachment>& attachments);

// Sends one report with the whole draft: the service's JSON answer, or an
// error text. Signed out, nothing is sent and the draft stays as it is;
// after any other failure the taken attachments go back in front of the
// draft. Blocks for the request (at most 300 seconds); no lock is held
// across it.
Result<Json> feedback_send(lib::AppState& state, std::string_view kind, std::string_view body,
                           const std::optional<Json>& diagnostics);

// Attaches "feedback_diagnostics" and "feedback_send" to the dispatcher.
void register_report_commands();

}  // namespace vesk_lib::feedback
