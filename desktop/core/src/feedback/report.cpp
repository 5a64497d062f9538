/*
 * Gathers diagnostics for a user's report, builds the multipart form and sends it, turning the
 * answer into JSON or a short error text. Data makes a round trip: feedback_diagnostics hands its
 * JSON to the front end, which passes it back to feedback_send. There build_report_form splits it
 * into a context part and a log part, and send_outcome reads the reply. The attachments live in
 * the shared draft; feedback_send takes them out, lends them to the form and puts them back if
 * sending fails.
 */
#include "feedback/report.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "api/body_text.h"
#include "api/service.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "session/session.h"
#include "config/history.h"
#include "feedback/scrub.h"
#include "logging.h"
#include "meetings/meetings_state.h"
#include "util/file_write.h"
#include "util/json_text.h"
#include "util/text.h"

namespace vesk_lib::feedback {
namespace {

using vesk::shell::Answer;

constexpr std::string_view k_http_429 = "http_429";
constexpr std::string_view k_http_429_retry_after = "http_429 retry_after={}";
constexpr std::string_view k_timeout = "timeout";
constexpr std::size_t k_reference_length = 8;

// Absent, null and non-string members all read as empty text, as does a value that is not an
// object, so callers can pass front-end JSON without checking its shape.
std::string text_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// RFC 9110 token characters.
bool token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check matters because all_of holds for an empty range: without it "image/" would pass.
bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, token_char); }

}  // namespace

// Members that feedback_diagnostics left null go out as empty strings, so each name is present in
// the context. The log is not among them; build_report_form gives it a part of its own.
std::string report_context(const Json& diagnostics) {
    // Written in insertion order, which is the byte order of the names.
    const Json context = {
        {"app_version", text_member(diagnostics, "app_version")},
        {"extra",
         {{"arch", text_member(diagnostics, "arch")},
          {"dictation_id", text_member(diagnostics, "dictation_id")},
          {"meeting_id", text_member(diagnostics, "meeting_id")},
          {"os", text_member(diagnostics, "os")},
          {"session_type", text_member(diagnostics, "session_type")}}},
    };
    return json_text::dump_compact(context);
}

// Returns the error text for a refused type and nullopt for an accepted one. For "image/png; q=1"
// the semicolon is at 9, the essence is "image/png" and its slash at 5 splits it into "image" and
// "png".
std::optional<std::string> media_type_error(std::string_view mime) {
    const auto refused = [&] { return fmt::format("{}: invalid media type `{}`", api::k_kind_builder, mime); };
    const auto params = mime.find(';');
    std::string_view essence = mime.substr(0, params);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return refused();
    // A slash is not a token character, so "a/b/c" is refused here: its second half is "b/c". A
    // space before the type is refused the same way.
    if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) return refused();
    // Parameters are name=value pairs; a value may be a token or a quoted text.
    std::string_view rest = params == std::string_view::npos ? std::string_view{} : mime.substr(params);
    if (std::ranges::any_of(rest, [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) return refused();
    return std::nullopt;
}

// Both a failed read and a read that yields no content object give nullopt; bytes that are not
// valid text are decoded rather than refused.
std::optional<std::string> read_text_lossy(const std::filesystem::path& path) {
    auto bytes = files::read_whole(path);
    if (!bytes || !*bytes) return std::nullopt;
    return api::decode_body_text(**bytes, api::k_default_encoding);
}

// Three stages: no answer at all, a success status whose body must parse as JSON, and any other
// status. Each failure becomes a text that feedback_send passes on unchanged.
Result<Json> send_outcome(const api::HttpResult<api::Response>& answer) {
    if (!answer) {
        log::warn(k_report_log_target, fmt::runtime(k_send_failed_log), answer.error().describe());
        // Only a timeout is told apart for the caller; the details of other transport failures go
        // to the log alone.
        return fail(std::string(answer.error().is_timeout() ? k_timeout : k_offline_error));
    }
    if (answer->ok()) {
        try {
            return Json::parse(answer->body);
        } catch (const Json::exception& e) {  // a number out of range too, not only bad syntax
            // The reader's message quotes the bytes it stopped at, which need not be UTF-8.
            return fail(fmt::format(fmt::runtime(k_decode_error), api::decode_body_text(e.what(), api::k_default_encoding)));
        }
    }
    switch (answer->status) {
        case 429:
            // With 30 seconds to wait the text is "http_429 retry_after=30"; when no wait can be
            // read from the answer it is plain "http_429".
            if (auto seconds = api::retry_after_secs(*answer))
                return fail(fmt::format(fmt::runtime(k_http_429_retry_after), *seconds));
            return fail(std::string(k_http_429));
        case 401: return fail(std::string(k_auth_required_error));
        default: return fail(fmt::format(fmt::runtime(k_http_status_error), answer->status));
    }
}

// An id of "0123456789ab" gives "#01234567"; an answer without a text id gives just "#".
std::string report_reference(const Json& answer) {
    return "#" + text::first_characters(text_member(answer, "id"), k_reference_length);
}

// Each source is optional: without the state, the log folder or a readable log, the rest is still
// returned. A missing id becomes null, a missing log an empty string.
Json feedback_diagnostics(const vesk::shell::AppHandle& app) {
    std::optional<std::string> dictation_id;
    if (auto state = app.try_state<lib::AppState>())
        dictation_id = state->with_db([](db::Connection& conn) { return config::latest_server_id_with_audio(conn); });
    std::string log_tail;
    if (const auto& dir = app.paths().log_dir; !dir.empty())
        if (auto text = read_text_lossy(dir / log::k_log_file_name)) log_tail = scrub_log_tail(*text);
    std::optional<std::string> meeting_id;
    if (auto meetings = app.try_state<meetings::commands::MeetingsState>())
        meeting_id = meetings::commands::active_meeting_id(*meetings);
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["app_version"] = k_app_version;
    out["os"] = k_os;
    out["arch"] = k_arch;
    out["session_type"] = nullptr;
    out["meeting_id"] = text_or_null(meeting_id);
    out["dictation_id"] = text_or_null(dictation_id);
    out["log"] = std::move(log_tail);
    return out;
}

// The attachment parts are views into the given vector, so it must stay alive and unchanged until
// the request has been sent.
Result<std::vector<api::FormPart>> build_report_form(std::string_view kind, std::string_view body,
                                                     const std::optional<Json>& diagnostics,
                                                     const std::vector<feedback_capture::Attachment>& attachments) {
    std::vector<api::FormPart> form;
    form.push_back({"kind", std::string(kind), {}, {}});
    form.push_back({"body", std::string(body), {}, {}});
    if (diagnostics) {
        form.push_back({"context", report_context(*diagnostics), {}, {}});
        // Scrubbed again: the front end sends back whatever it was given.
        if (std::string log_text = scrub(text_member(*diagnostics, "log")); !log_text.empty())
            form.push_back({"log", std::move(log_text), {}, {}});
    }
    for (const auto& attachment : attachments) {
        // One refused media type fails the whole form, so no report goes out with an attachment
        // silently left out.
        if (auto refused = media_type_error(attachment.info.mime)) return fail(std::move(*refused));
        const bool voice = attachment.info.role == feedback_capture::AttachmentRole::voice;
        // Read from the draft as the request goes out: a report of large
        // videos must not hold them twice more.
        form.push_back({voice ? "voice" : "attachment", {}, attachment.info.name, attachment.info.mime,
                        std::string_view(attachment.data)});
    }
    return form;
}

Result<Json> feedback_send(lib::AppState& state, std::string_view kind, std::string_view body,
                           const std::optional<Json>& diagnostics) {
    // Checked before the draft is taken, so a user without a session gets the error with the
    // attachments still in place.
    auto token = auth::require_session_token(state);
    if (!token) return fail(std::move(token.error()));

    std::vector<feedback_capture::Attachment> taken = feedback_capture::take_draft();
    // Run as one lambda so that a refused form and a failed send reach the same restore step
    // below. The request, whose form points into the taken attachments, is also destroyed at its
    // end, before they are moved back.
    auto sent = [&]() -> Result<Json> {
        auto form = build_report_form(kind, body, diagnostics, taken);
        if (!form) return fail(std::move(form.error()));
        api::Request request = api::authorized_request("POST", api::api_base_url() + std::string(k_path_feedback), *token);
        request.form = std::move(*form);
        request.timeout = k_send_timeout;
        return send_outcome(state.http_client.send(request));
    }();
    if (!sent) {
        // Moving is fine here because nothing refers to the attachments any more. After a success
        // they are not restored and are freed on return.
        feedback_capture::with_draft(
            [&](feedback_capture::FeedbackDraft& draft) { feedback_capture::restore_draft(draft, std::move(taken)); });
        return sent;
    }
    log::info(k_report_log_target, fmt::runtime(k_report_sent_log), report_reference(*sent), kind);
    return sent;
}

void register_report_commands() {
    lib::register_command("feedback_diagnostics",
                          [](lib::CommandCall& call) { return Answer::ok(feedback_diagnostics(call.app())); });
    lib::register_command("feedback_send", [](lib::CommandCall& call) {
        const auto& diagnostics = call.json("diagnostics");
        // A null value means no diagnostics, as a missing key does.
        const std::optional<Json> given =
            diagnostics && !diagnostics->is_null() ? diagnostics : std::optional<Json>();
        auto sent = feedback_send(call.state<lib::AppState>(), call.text("kind"), call.text("body"), given);
        return sent ? Answer::ok(std::move(*sent)) : Answer::error(std::move(sent.error()));
    });
}

}  // namespace vesk_lib::feedback
