// The service's failed answers: the body decoded by the charset its
// Content-Type names, and every reader that turns a failed answer into a
// failure text, a retry decision or the sentence the user sees.
//
// Input: two bytes of status (big-endian, taken modulo 600), then the
// Content-Type value up to the first newline, the Retry-After value up to
// the next one, and the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/body_text.h"
#include "api/http.h"
#include "api/provider.h"
#include "api/service.h"
#include "api/sync_requests.h"
#include "failures/failure_messages.h"
#include "feedback/report.h"
#include "util/json.h"

namespace {

using namespace vesk_lib;

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "error_bodies_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The texts go into JSON answers and log lines, which need UTF-8.
void must_be_utf8(const char* what, const std::string& text) {
    try {
        (void)Json(text).dump();
    } catch (const Json::type_error&) {
        fault(what, text);
    }
}

std::string_view take_line(std::string_view& rest) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const long status = ((long{data[0]} << 8) | data[1]) % 600;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string_view content_type = take_line(rest);
    const std::string_view retry_after = take_line(rest);
    const std::string_view body = rest;

    (void)api::encoding_for_label(content_type);
    (void)api::charset_of(content_type);
    must_be_utf8("decoded body", api::decode_body_text(body, content_type));
    must_be_utf8("decoded body without a type", api::decode_body_text(body, std::nullopt));

    api::Response response;
    response.status = status;
    response.http_version = "HTTP/1.1";
    response.url = "http://127.0.0.1/transcripts";
    response.headers = {{"Content-Type", std::string(content_type)}, {"Retry-After", std::string(retry_after)}};
    response.body = std::string(body);

    must_be_utf8("sync failure text", api::sync::response_text(api::sync::k_label_pull, response));
    (void)api::retry_after_secs(response);
    (void)api::retry_after_value(retry_after);

    (void)api::proxy::error_code(body);
    const bool may_pass = api::proxy::is_retryable(status, body);
    const auto quota = api::proxy::parse_rate_limit(status, body);
    const std::string text = quota ? *quota : api::proxy::error_text(api::proxy::k_prefix, status, body);
    must_be_utf8("dictate failure text", text);

    api::TranscribeFailure failure;
    failure.url = response.url;
    failure.status = status;
    failure.may_pass = may_pass;
    failure.quota = quota.has_value();
    const std::string sentence = hotkey::transcription_failure_message(text, failure);
    must_be_utf8("failure sentence", sentence);
    (void)hotkey::failed_take(failure, sentence);
    (void)hotkey::is_saved_take_message(sentence);
    // The error text rules read any text, the body's own words included.
    must_be_utf8("error sentence", hotkey::transcription_error_message(std::string(api::decode_body_text(body, content_type))));

    if (auto outcome = feedback::send_outcome(api::HttpResult<api::Response>(response)); outcome) {
        (void)feedback::report_reference(*outcome);
    } else {
        must_be_utf8("report outcome", outcome.error());
    }
    return 0;
}
