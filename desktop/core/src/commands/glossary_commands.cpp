/*
 * Fetches and changes the team glossary over HTTP with the session's token. The three changes
 * share post_change, which sends one POST and maps each kind of failure to an error text.
 * get_glossary instead makes two GET requests, merges the account's roles and profile into the
 * glossary, and writes the merged value to the local cache only if the same account is still
 * signed in. Both paths go through send and parse_body, and the registered lambdas turn the
 * results into Answers.
 */
#include "commands/glossary_commands.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/http.h"
#include "api/service.h"
#include "app/dispatcher.h"
#include "auth/refresher.h"
#include "session/session.h"
#include "dictation/glossary_cache.h"
#include "logging.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::Answer;

constexpr long k_status_unauthorized = 401;

api::HttpResult<api::Response> send(AppState& state, const std::string& method, std::string_view path,
                                    const std::string& token, const std::optional<Json>& body) {
    api::Request request = api::authorized_request(method, api::api_base_url() + std::string(path), token);
    // A GET passes no body and so goes out without a Content-Type; a POST carries its JSON as
    // text.
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->dump();
    }
    return state.http_client.send(request);
}

// The throwing parse is turned into an error result here, so callers only have to test the result.
// The text names the answer's URL and the parser's own message.
Result<Json> parse_body(const api::Response& answer) {
    try {
        return Json::parse(answer.body);
    } catch (const Json::exception& e) {  // a number out of range too, not only bad syntax
        return fail(fmt::format("{}{} for url ({}): {}", api::k_decode_error, api::k_kind_decode, answer.url, e.what()));
    }
}

// The front end shows these texts as they are, so a refusal names its
// status and, when the service gave one, its own message.
std::string refusal_text(const api::Response& answer) {
    std::string text = std::string(api::k_network_error) + api::status_text(answer.status);
    // With exceptions switched off, a body that is not JSON gives a discarded value, for which
    // is_object() is false, and only the status text remains. A body of {"error": "term exists"}
    // adds ": term exists" to it.
    const Json body = Json::parse(answer.body, nullptr, false);
    if (body.is_object()) {
        if (const auto message = body.find("error"); message != body.end() && message->is_string())
            text += ": " + message->get<std::string>();
    }
    return text;
}

// The shape of the three changes: one POST whose 2xx JSON answer is the result.
Result<Json> post_change(AppState& state, std::string_view path, Json body) {
    auto token = auth::require_session_token(state);
    if (!token) return fail(std::move(token.error()));
    auto answer = send(state, "POST", path, *token, body);
    if (!answer) return fail(std::string(api::k_network_error) + answer.error().describe());
    // Must come before the general status test: a 401 is not ok either, and would otherwise be
    // reported as a network error instead of a missing sign-in.
    if (answer->status == k_status_unauthorized) return fail(std::string(api::k_auth_required));
    if (!answer->ok()) return fail(refusal_text(*answer));
    return parse_body(*answer);
}

// Sets "user_roles" and "user_profile" from the account's answer; an
// answer that cannot carry keys (a list, a text) is kept as it came.
void add_account_keys(Json& glossary, const std::optional<Json>& account) {
    if (!account || !account->is_object()) return;
    const auto user = account->find("user");
    if (user == account->end() || !user->is_object()) return;
    const auto roles = user->find("roles");
    const auto profile = user->find("profile");
    // Tested before null is replaced by an object, so a null glossary stays null when the account
    // offers neither key. With roles ["admin"] and no profile, null becomes {"user_roles":
    // ["admin"]}.
    if (roles == user->end() && profile == user->end()) return;
    if (glossary.is_null()) glossary = Json::object();
    if (!glossary.is_object()) return;
    if (roles != user->end()) glossary["user_roles"] = *roles;
    if (profile != user->end()) glossary["user_profile"] = *profile;
}

Answer glossary_answer(Result<Json> result) {
    return result ? Answer::ok(std::move(*result)) : Answer::error(result.error());
}

}  // namespace

Result<Json> get_glossary(AppState& state) {
    auto token = auth::require_session_token(state);
    if (!token) return Json(nullptr);
    auto answer = send(state, "GET", k_path_glossary, *token, std::nullopt);
    if (!answer) return fail(std::string(api::k_network_error) + answer.error().describe());
    if (!answer->ok()) return Json(nullptr);
    auto glossary = parse_body(*answer);
    // An unreadable glossary ends the command here, before the account request, and leaves the
    // cache as it was.
    if (!glossary) return glossary;

    // The account's answer only adds to the glossary: its failures and its
    // status are not looked at.
    std::optional<Json> account;
    if (auto me = send(state, "GET", auth::k_path_auth_me, *token, std::nullopt)) {
        if (auto parsed = parse_body(*me)) account = std::move(*parsed);
    }
    add_account_keys(*glossary, account);

    const auto path = dictation::glossary_cache_path(state);
    // The session may have changed while the two requests ran, so the token they used is checked
    // again. If the account is no longer the same, nothing is written, and one user's glossary
    // does not land in another's cache; the caller still gets the answer.
    auth::with_account_of(state, *token, [&](db::Connection&, bool same) {
        if (!same) return;
        // A failed write costs only the cached copy: it is logged as a warning and the fetched
        // glossary is still returned.
        if (auto written = dictation::write_glossary_cache(path, *glossary); !written)
            log::warn(auth::k_log_target, "[glossary] cache not written: {}", written.error());
    });
    return glossary;
}

Result<Json> add_glossary_entry(AppState& state, const GlossaryEntry& entry) {
    // The members in byte order of their names.
    Json body = Json::object();
    body["alt_forms"] = entry.alt_forms;
    body["category"] = entry.category;
    body["description"] = entry.description;
    body["term"] = entry.term;
    return post_change(state, k_path_glossary_add, std::move(body));
}

Result<Json> remove_glossary_entry(AppState& state, const std::string& id) {
    Json body = Json::object();
    body["id"] = id;
    return post_change(state, k_path_glossary_remove, std::move(body));
}

// The entries are not checked here, so a malformed list is left to the service, whose refusal
// comes back through post_change.
Result<Json> import_glossary(AppState& state, const Json& entries) {
    Json body = Json::object();
    body["entries"] = entries;
    return post_change(state, k_path_glossary_import, std::move(body));
}

void register_glossary_commands() {
    register_command("get_glossary", [](CommandCall& call) { return glossary_answer(get_glossary(call.state<AppState>())); });
    register_command("add_glossary_entry", [](CommandCall& call) {
        // The front end's key is "altForms" while the service's is "alt_forms"; the renaming
        // happens between this struct and the request body.
        const GlossaryEntry entry{.term = call.text("term"),
                                  .category = call.text("category"),
                                  .alt_forms = call.texts("altForms"),
                                  .description = call.text("description")};
        return glossary_answer(add_glossary_entry(call.state<AppState>(), entry));
    });
    register_command("remove_glossary_entry", [](CommandCall& call) {
        return glossary_answer(remove_glossary_entry(call.state<AppState>(), call.text("id")));
    });
    register_command("import_glossary", [](CommandCall& call) {
        return glossary_answer(import_glossary(call.state<AppState>(), call.record<Json>("entries")));
    });
}

}  // namespace vesk_lib::lib
