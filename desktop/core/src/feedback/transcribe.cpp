/*
 * Sends one attachment of the feedback draft to the transcription service and turns the reply into
 * text or a short error. The command calls feedback_transcribe, which gathers a copy of the
 * attachment, the configured language and a session token, then has transcribe_form build the body
 * and transcribe_outcome read the reply. The first step that fails ends the call with its error,
 * so nothing is sent until every input is ready.
 */
#include "feedback/transcribe.h"

#include <fmt/format.h>

#include "api/service.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "session/session.h"
#include "config/settings.h"
#include "feedback/draft.h"
#include "feedback/report.h"
#include "logging.h"
#include "util/json.h"
#include "util/text.h"

namespace vesk_lib::feedback_capture {

Result<std::vector<api::FormPart>> transcribe_form(std::string data, std::string_view mime, std::string_view language) {
    if (auto refused = feedback::media_type_error(mime)) return fail(std::move(*refused));
    std::vector<api::FormPart> form;
    form.push_back({"file", std::move(data), std::string(k_voice_note_file_name), std::string(mime)});
    // A plain field, so file name and content type stay empty; a setting of "de" goes out
    // unchanged.
    form.push_back({"language", std::string(language.empty() ? k_auto_language : language), {}, {}});
    return form;
}

Result<std::string> transcribe_outcome(const api::HttpResult<api::Response>& answer) {
    if (!answer) {
        // A time-out reads as offline too: the dialog offers the same retry for both.
        log::warn(k_log_target, fmt::runtime(k_transcribe_failed_log), answer.error().describe());
        return fail(std::string(feedback::k_offline_error));
    }
    // Tested before the general status check, which would otherwise report a missing sign-in as
    // "http_401".
    if (answer->status == 401) return fail(std::string(feedback::k_auth_required_error));
    if (answer->status != 200) return fail(fmt::format(fmt::runtime(feedback::k_http_status_error), answer->status));
    Json body;
    try {
        body = Json::parse(answer->body);
    } catch (const Json::exception& e) {  // a number out of range too, not only bad syntax
        return fail(fmt::format(fmt::runtime(feedback::k_decode_error), e.what()));
    }
    // Valid JSON without usable text counts as a success with nothing heard: [], {} and {"text":
    // null} all give an empty string.
    if (!body.is_object()) return std::string();
    const auto it = body.find("text");
    if (it == body.end() || !it->is_string()) return std::string();
    return std::string(text::trim_unicode(it->get_ref<const std::string&>()));
}

Result<std::string> feedback_transcribe(lib::AppState& state, std::string_view id) {
    // The draft is looked up first, so an unknown id reads the same signed in or out.
    auto attachment = copy_attachment(id);
    if (!attachment) return fail(std::string(k_not_found_error));
    const std::string language = state.with_db([](db::Connection& conn) { return config::load_app_config(conn).language; });
    auto token = auth::require_session_token(state);
    if (!token) return fail(std::move(token.error()));

    // Only the data is moved out of the copy; the media type is a separate member and stays
    // readable for the same call.
    auto form = transcribe_form(std::move(attachment->data), attachment->info.mime, language);
    if (!form) return fail(std::move(form.error()));
    api::Request request =
        api::authorized_request("POST", api::api_base_url() + std::string(k_path_transcribe), *token);
    request.form = std::move(*form);
    request.timeout = k_transcribe_timeout;
    return transcribe_outcome(state.http_client.send(request));
}

void register_transcribe_command() {
    lib::register_command("feedback_transcribe", [](lib::CommandCall& call) {
        auto text = feedback_transcribe(call.state<lib::AppState>(), call.text("id"));
        return text ? vesk::shell::Answer::ok(std::move(*text)) : vesk::shell::Answer::error(std::move(text.error()));
    });
}

}  // namespace vesk_lib::feedback_capture
