/*
 * Turns each account command into one authorized request and hands the service's JSON back. The
 * public functions only describe their request as an AccountCall; call_service then reads the
 * token, sends, looks at the status if asked to and parses the body. The registered handlers read
 * the arguments from the call, and account_answer turns the outcome into a value or an error text.
 */
#include "commands/account_commands.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/http.h"
#include "api/service.h"
#include "app/dispatcher.h"
#include "auth/refresher.h"
#include "session/session.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::Answer;

// What differs between the commands: the request and how its failures read.
struct AccountCall {
    std::string method;
    // A view, so it must point at text that outlives the call; the callers here pass path
    // constants.
    std::string_view path;
    std::optional<Json> body;
    // Signed out or a status outside 200-299 answers null instead.
    bool null_unless_answered = false;
    // Defaults for most commands; create_invite sets its own two prefixes so that its errors name
    // the invitation.
    std::string_view transport_prefix = api::k_network_error;
    std::string_view decode_prefix = api::k_decode_error;
};

Result<Json> call_service(AppState& state, const AccountCall& call) {
    auto token = auth::require_session_token(state);
    if (!token) {
        // Whatever kept the token from being read becomes null here, not only a missing session;
        // the other commands pass the error text on.
        if (call.null_unless_answered) return Json(nullptr);
        return fail(std::move(token.error()));
    }
    api::Request request = api::authorized_request(call.method, api::api_base_url() + std::string(call.path), *token);
    if (call.body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = call.body->dump();
    }
    auto answer = state.http_client.send(request);
    // A transport failure is an error even for the commands that answer null, so the front end can
    // tell an unreachable service from a refusal.
    if (!answer) return fail(std::string(call.transport_prefix) + answer.error().describe());
    // Looked at before parsing, so an error page that is not JSON becomes null and not a decode
    // error. Without the flag the status is ignored: a 422 with a JSON body is answered as a
    // normal value.
    if (call.null_unless_answered && !answer->ok()) return Json(nullptr);

    try {
        return Json::parse(answer->body);
    } catch (const Json::exception& e) {  // a number out of range too, not only bad syntax
        return fail(fmt::format("{}{} for url ({}): {}", call.decode_prefix, api::k_kind_decode, answer->url, e.what()));
    }
}

Answer account_answer(Result<Json> result) {
    return result ? Answer::ok(std::move(*result)) : Answer::error(result.error());
}

}  // namespace

Result<Json> get_account_info(AppState& state) {
    return call_service(state, {.method = "GET", .path = auth::k_path_auth_me, .body = std::nullopt, .null_unless_answered = true});
}

Result<Json> get_team_members(AppState& state) {
    return call_service(state, {.method = "GET", .path = k_path_team_members, .body = std::nullopt, .null_unless_answered = true});
}

Result<Json> set_user_profile(AppState& state, const UserProfile& profile) {
    // The members in byte order of their names.
    Json body = Json::object();
    body["bio"] = profile.bio;
    body["custom_instructions"] = profile.custom_instructions;
    body["language"] = profile.language;
    body["writing_style"] = profile.writing_style;
    return call_service(state, {.method = "POST", .path = k_path_user_profile, .body = std::move(body)});
}

Result<Json> set_user_roles(AppState& state, const std::vector<std::string>& roles) {
    Json body = Json::object();
    body["roles"] = roles;
    return call_service(state, {.method = "POST", .path = k_path_user_roles, .body = std::move(body)});
}

Result<Json> create_invite(AppState& state, const std::string& email) {
    Json body = Json::object();
    body["email"] = email;
    return call_service(state, {.method = "POST",
                                .path = k_path_invite_create,
                                .body = std::move(body),
                                .transport_prefix = k_invite_create_failed,
                                .decode_prefix = k_invite_parse_failed});
}

void register_account_commands() {
    register_command("get_account_info",
                     [](CommandCall& call) { return account_answer(get_account_info(call.state<AppState>())); });
    register_command("get_team_members",
                     [](CommandCall& call) { return account_answer(get_team_members(call.state<AppState>())); });
    register_command("set_user_profile", [](CommandCall& call) {
        // The front end's names are in camel case, while the service gets snake case:
        // "writingStyle" arrives there as "writing_style". The initializers must follow the member
        // order of UserProfile, which differs from the order in the request body.
        const UserProfile profile{.writing_style = call.text("writingStyle"),
                                  .language = call.text("language"),
                                  .bio = call.text("bio"),
                                  .custom_instructions = call.text("customInstructions")};
        return account_answer(set_user_profile(call.state<AppState>(), profile));
    });
    register_command("set_user_roles",
                     [](CommandCall& call) { return account_answer(set_user_roles(call.state<AppState>(), call.texts("roles"))); });
    register_command("create_invite",
                     [](CommandCall& call) { return account_answer(create_invite(call.state<AppState>(), call.text("email"))); });
}

}  // namespace vesk_lib::lib
