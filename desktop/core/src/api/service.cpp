/*
 * Turns text and its context into JSON for "/rewrite", sends it, and hands back the answer's text
 * or an error text. The full request takes two calls, rewrite_body and then send_rewrite, while
 * the selection requests build a smaller body and send it through lean_request. Both routes share
 * rewrite_request for the address and token, and answer_text for reading the reply. Around them
 * sit the Retry-After parser, the GPU provider test and the warm-up. The translate pair slot is
 * the only state kept here.
 */
#include "api/service.h"

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "logging.h"
#include "shell/runtime.h"
#include "util/text.h"
#include "util/unicode_class.h"


namespace vesk_lib::api {

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The member "text" when the answer is an object holding a string there.
std::string answer_text(const nlohmann::json& answer) {
    if (answer.is_object()) {
        auto it = answer.find("text");
        if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
    // An answer without a string "text" gives an empty string, so callers report success with no
    // text rather than a failure.
    return {};
}

std::string dump_service_json(const nlohmann::json& j) {
    // Compact output with non-ASCII text left as UTF-8. Invalid UTF-8 becomes the replacement
    // character; the default handler would throw instead.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Request rewrite_request(std::string_view token, std::string body) {
    auto r = authorized_request("POST", api_base_url() + std::string(k_path_rewrite), token);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

Result<std::string> lean_request(const HttpClient& client, std::string_view tag, std::string_view token,
                                 std::string body) {
    auto answer = client.send(rewrite_request(token, std::move(body)));
    if (!answer) return fail(answer.error().describe());
    if (!answer->ok()) {
        log::warn(k_log_target, "{}/rewrite answered {}", tag, status_text(answer->status));
        return fail("HTTP status " + status_text(answer->status) + " for url (" + answer->url + ")");
    }
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    // Parsing runs with exceptions off, so a malformed body comes back as a discarded value and
    // must be tested before it is read.
    if (parsed.is_discarded()) return fail(std::string(k_kind_decode) + " for url (" + answer->url + ")");
    return answer_text(parsed);
}

}  // namespace

std::string api_base_url() {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(k_api_url_env).c_str());
    if (value && text::is_valid_utf8(value)) return value;
    return std::string(k_builtin_api_url);
}

std::optional<std::uint64_t> retry_after_value(std::string_view v) {
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        // One control or non-ASCII character other than a tab rejects the whole value, even at the
        // ends where the trimming below would drop it.
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
    }
    while (!v.empty() && is_ascii_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ascii_blank(v.back())) v.remove_suffix(1);
    // One plus is dropped, after the blanks: " +15 " gives 15, while "++15" and "+ 15" fail at the
    // digit test.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With n =
        // 1844674407370955161, a next digit of 5 still fits and gives the maximum, while 6 is
        // refused.
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// A missing header and an unreadable one both give nothing, so the caller cannot tell them apart.
std::optional<std::uint64_t> retry_after_secs(const Response& response) {
    auto value = response.header("Retry-After");
    if (!value) return std::nullopt;
    return retry_after_value(*value);
}

bool gpu_direct_selected(std::string_view provider, std::string_view endpoint) {
    if (provider != k_gpu_direct) return false;
    return !text::trim_unicode(endpoint).empty();
}

void api_warmup(HttpClient client) {
    Request request;
    request.url = api_base_url() + std::string(k_path_health);
    auto answer = client.send(request);
    // Any answer counts as warm, even an error status, since the connection was made by then.
    if (answer)
        log::info(k_log_target, "[warmup] {} TLS warm (status={})", k_service_host, status_text(answer->status));
    else
        log::warn(k_log_target, "[warmup] {} TLS warmup failed: {}", k_service_host, answer.error().describe());
}

void spawn_api_warmup(vesk::shell::Runtime& runtime, HttpClient client) {
    // The task owns its client, so it does not depend on the caller's object living on.
    runtime.spawn_blocking([client = std::move(client)] { api_warmup(client); });
}

lib::Guarded<TranslatePair>& translate_pair_slot() {
    // Built on the first call, which the language makes safe across threads, and the same object
    // for every caller.
    static lib::Guarded<TranslatePair> slot;
    return slot;
}

std::string rewrite_body(const GlossaryContext& context, std::string_view text, std::string_view instruction,
                         std::string_view screen_context, std::string_view dictation_language,
                         const std::optional<std::string>& translate_target) {
    // nlohmann::json keeps object members in byte order of their names.
    nlohmann::json profile = nlohmann::json::object();
    // These two are defaults: the user's profile is merged after them and wins, so a profile with
    // "preferred_quality" set to "low" sends "low".
    profile["roles"] = context.roles;
    profile["preferred_quality"] = "high";
    // A null profile adds nothing. Going through text rebuilds each value as nlohmann::json, which
    // sorts nested members too.
    if (context.profile.is_object())
        for (auto& [key, value] : context.profile.items()) profile[key] = nlohmann::json::parse(value.dump());
    // Set after the merge, so a definite language replaces one from the profile, while "auto" or
    // an empty one leaves the profile's in place.
    if (!dictation_language.empty() && dictation_language != "auto")
        profile["dictation_language"] = std::string(dictation_language);
    if (instruction == k_instruction_translate)
        profile["language"] = translate_target.value_or(std::string(k_default_translate_target));

    // Starting from an explicit array sends [] when there are no terms; a default json value would
    // be sent as null.
    nlohmann::json glossary = nlohmann::json::array();
    for (auto& t : context.glossary)
        glossary.push_back({{"term", t.term},
                            {"category", t.category},
                            {"description", t.description},
                            {"alt_forms", t.alt_forms},
                            {"roles", t.roles}});
    nlohmann::json dictionary = nlohmann::json::array();
    // Each rule becomes a two-element array, [spoken, corrected]; its source is not sent.
    for (auto& r : context.rules) dictionary.push_back({r.spoken, r.corrected});

    nlohmann::json body = nlohmann::json::object();
    body["text"] = std::string(text);
    body["instruction"] = std::string(instruction);
    body["profile"] = std::move(profile);
    body["glossary"] = std::move(glossary);
    body["dictionary"] = std::move(dictionary);
    body["screen_context"] = std::string(screen_context);
    return dump_service_json(body);
}

Result<std::string> send_rewrite(const HttpClient& client, std::string_view token, std::string body) {
    auto answer = client.send(rewrite_request(token, std::move(body)));
    if (!answer) return fail(std::string(k_network_error) + answer.error().describe());
    if (!answer->ok()) {
        log::warn(k_log_target, "[rewrite] /rewrite answered {}", status_text(answer->status));
        // The error text carries the answer's body and the status goes only to the log, whereas
        // lean_request reports the status and address and leaves the body out.
        return fail(std::string(k_rewrite_failed) + answer->body);
    }
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded())
        return fail(std::string(k_decode_error) + std::string(k_kind_decode) + " for url (" + answer->url + ")");
    auto result = answer_text(parsed);
    log::info(k_log_target, "[rewrite] result: {} chars", result.size());
    return result;
}

Result<std::string> rewrite_selection_request(const HttpClient& client, std::string_view token,
                                              std::string_view text, std::string_view screen_context) {
    nlohmann::json body = {{"instruction", std::string(k_instruction_context)},
                           {"screen_context", std::string(screen_context)},
                           {"text", std::string(text)}};
    return lean_request(client, "[rewrite] ", token, dump_service_json(body));
}

Result<std::string> translate_selection_request(const HttpClient& client, std::string_view token,
                                                std::string_view text, std::string_view target_language) {
    // The double braces around "language" matter: with single ones nlohmann::json would build the
    // array ["language", "German"] instead of an object.
    nlohmann::json body = {{"instruction", std::string(k_instruction_translate)},
                           {"profile", {{"language", std::string(target_language)}}},
                           {"text", std::string(text)}};
    return lean_request(client, "[translate] ", token, dump_service_json(body));
}

}  // namespace vesk_lib::api
