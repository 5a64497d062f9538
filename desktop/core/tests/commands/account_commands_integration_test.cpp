// The account, profile, role, team and invitation commands through the
// command layer, against the service double: what each sends and what it
// answers for the service's answers and failures.

#include "commands/account_commands.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/state.h"
#include "session/session.h"
#include "platform/fake/memory_secret_store.h"
#include "support/app_state_fixture.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "util/json.h"

namespace {

using namespace vesk_lib;
using vesk_test::Reply;

// The default is a failure with a null value, which is what call returns when a reply cannot be
// read.
struct CommandReply {
    bool ok = false;
    Json value;
};

// Runs a command along its whole path: JSON arguments go into the shell, the dispatcher finds the
// handler, the handler uses the injected state and sends HTTP to the double, and the reply comes
// back as text. Each test gets its own state and double, but the secret store, the environment and
// the command registry belong to the process and are put back in TearDown.
class AccountCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        secrets = std::make_shared<vesk::platform::FakeSecretStore>();
        // The fake store goes in before the state is made, and the replaced one is kept for
        // TearDown.
        previous_secrets = vesk::platform::install_secret_store(secrets);
        // The commands take the service's address from the environment when they run, which is why
        // a later test can redirect them after the shell has started.
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
        auto made = vesk_test::memory_app_state(h.paths.data_dir);
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        // Short limits keep a test from hanging on an address that does not answer: one second to
        // connect and three for the whole request.
        state->http_client = api::build_http_client(
            {.total_timeout = std::chrono::milliseconds(3'000), .connect_timeout = std::chrono::milliseconds(1'000)});
        // The setup callback runs during h.start() and reads state through this, so state must be
        // filled before the start.
        h.builder.invoke_handler(lib::invoke_handler).setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return Status{};
        });
        // The name "state" is the parameter under which handlers receive the AppState; it is
        // filled in by the dispatcher and never comes from a page's arguments.
        lib::register_injected_state<lib::AppState>("state");
        lib::register_account_commands();
        ASSERT_EQ(h.start(), "");
    }
    // The shell stops first, so no command can still be running while its registration, address
    // and secret store are taken away.
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        unsetenv("VESK_PLINOX_API_URL");
        vesk::platform::install_secret_store(previous_secrets);
    }

    // Signs in without any sign-in exchange: the stored session is loaded, its key alone is
    // changed, and it is saved again.
    void sign_in(const std::string& token) {
        auto cfg = auth::load_session_config(*state);
        // The stored key carries the provider tag in front of the token. The tag stays local, as
        // the request shows: it sends "Bearer tok-acct".
        cfg.api_key = std::string(auth::k_provider_tag) + token;
        auto saved = auth::save_session_config(*state, cfg);
        ASSERT_TRUE(saved) << saved.error();
    }

    CommandReply call(const std::string& command, const Json& args = Json::object()) {
        // Parsing with exceptions switched off gives a discarded value for broken text, so a bad
        // reply fails this test instead of throwing through it.
        const Json parsed = Json::parse(h.call("main", command, args.dump()), nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("ok")) {
            // ADD_FAILURE records the failure and carries on, which a function with a return value
            // needs; the ASSERT macros return void.
            ADD_FAILURE() << command;
            return {};
        }
        const bool ok = parsed["ok"].get<bool>();
        // A reply holds its content under "value" or "error" depending on "ok"; both end up in the
        // same member.
        return {ok, parsed[ok ? "value" : "error"]};
    }

    // Declared before the harness and so destroyed after it: the double outlives the shell that
    // sends to it.
    vesk_test::ServiceDouble service;
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
};

// The page's names are in camel case; the request body below shows them in snake case, as in
// "writingStyle" to "writing_style".
const Json k_profile_args = {
    {"writingStyle", "casual"}, {"language", "de"}, {"bio", "Sales lead"}, {"customInstructions", "No emoji."}};

// Being signed out is a normal state for the reads, which succeed with null, but an error for the
// writes, which a page can recognise by the exact text "auth-required".
TEST_F(AccountCommandsTest, SignedOutTheReadsAnswerNullAndTheWritesAskForASignIn) {
    struct Case {
        std::string command;
        Json args;
        CommandReply want;
    };
    const Case cases[] = {
        {"get_account_info", Json::object(), {true, nullptr}},
        {"get_team_members", Json::object(), {true, nullptr}},
        {"set_user_profile", k_profile_args, {false, "auth-required"}},
        {"set_user_roles", {{"roles", {"sales"}}}, {false, "auth-required"}},
        {"create_invite", {{"email", "bo@example.test"}}, {false, "auth-required"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto got = call(c.command, c.args);
        EXPECT_EQ(got.ok, c.want.ok);
        EXPECT_EQ(got.value, c.want.value);
    }
    // Checked once after the loop, so it covers all five commands: the missing session is noticed
    // before anything is sent.
    EXPECT_TRUE(service.all_requests().empty());
}

TEST_F(AccountCommandsTest, EachCommandSendsOneRequestWithTheSessionAndAnswersTheServicesJson) {
    sign_in("tok-acct");
    struct Case {
        std::string command;
        Json args;
        std::string method, path;
        // Bodies are compared as bytes, so the order of the keys is checked as well as their
        // values.
        std::optional<std::string> body;  // exact bytes; none: no body
    };
    // The values pass through unchanged: empty texts are sent and not left out, the repeated
    // "sales" stays, and an empty role list is still a list. Nothing is judged here; that is left
    // to the service.
    const Case cases[] = {
        {"get_account_info", Json::object(), "GET", "/auth/me", std::nullopt},
        {"get_team_members", Json::object(), "GET", "/team/members", std::nullopt},
        {"set_user_profile", k_profile_args, "POST", "/user/profile",
         R"({"bio":"Sales lead","custom_instructions":"No emoji.","language":"de","writing_style":"casual"})"},
        {"set_user_profile",
         {{"writingStyle", ""}, {"language", ""}, {"bio", ""}, {"customInstructions", ""}}, "POST", "/user/profile",
         R"({"bio":"","custom_instructions":"","language":"","writing_style":""})"},
        {"set_user_roles", {{"roles", {"sales", "developer", "sales"}}}, "POST", "/user/roles",
         R"({"roles":["sales","developer","sales"]})"},
        {"set_user_roles", {{"roles", Json::array()}}, "POST", "/user/roles", R"({"roles":[]})"},
        {"create_invite", {{"email", ""}}, "POST", "/invite/create", R"({"email":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        // Two paths occur twice in the table, so the count is taken relative to the one before.
        // The second call to /user/roles starts at 1 and must end at 2; a repeated request would
        // give 3.
        const auto before = service.count(c.path);
        const auto got = call(c.command, c.args);

        // Checked before sent.back() is used below, where an empty list would be undefined
        // behaviour.
        ASSERT_TRUE(got.ok) << got.value;
        const auto sent = service.requests(c.path);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().method, c.method);
        EXPECT_EQ(sent.back().header("Authorization"), "Bearer tok-acct");
        if (c.body) {
            EXPECT_EQ(sent.back().body, *c.body);
            EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(sent.back().body, "");
        }
        EXPECT_FALSE(got.value.is_null()) << "the double's answer comes back";
    }
    // Reads a nested field of the double's own team list, to show that the answer arrives with its
    // structure intact.
    EXPECT_EQ(call("get_team_members").value["members"][0]["is_you"], true);
}

TEST_F(AccountCommandsTest, TheServicesAnswersAndFailuresAsEachCommandGivesThem) {
    sign_in("tok-acct");
    // The status is 200, so a failure with this reply comes from reading the body and not from the
    // status.
    const Reply html{.status = 200, .body = "<html>hi</html>", .content_type = "text/html"};
    struct Case {
        const char* what;
        std::string command;
        Json args;
        std::string path;
        Reply reply;
        bool ok;
        Json value;            // the answer, when ok
        std::string prefix;    // the error's start, when not
    };
    // Reads turn the refusals 401 and 503 into null, while writes pass the service's JSON on as a
    // successful answer, even with 500. What fails is a body that is not JSON, and there
    // create_invite uses a prefix of its own. A page must therefore look for "error" inside an
    // answer that reports ok.
    const Case cases[] = {
        {"a refused token reads as no account", "get_account_info", {}, "/auth/me", Reply::error(401, "unauthorized"),
         true, nullptr, ""},
        {"a busy team list", "get_team_members", {}, "/team/members", Reply::error(503, "busy"), true, nullptr, ""},
        {"an error object of a write comes back as its answer", "set_user_roles", {{"roles", {"sales"}}},
         "/user/roles", Reply::json(500, R"({"error":"boom"})"), true, Json({{"error", "boom"}}), ""},
        {"an invitation refused with JSON", "create_invite", {{"email", "x"}}, "/invite/create",
         Reply::json(400, R"({"error":"invalid_email"})"), true, Json({{"error", "invalid_email"}}), ""},
        {"any JSON value passes", "get_account_info", {}, "/auth/me", Reply::json(200, "[1,2]"), true,
         Json::array({1, 2}), ""},
        {"an HTML team list", "get_team_members", {}, "/team/members", html, false, nullptr, "decode error: "},
        {"an HTML profile answer", "set_user_profile", k_profile_args, "/user/profile", html, false, nullptr,
         "decode error: "},
        {"an HTML invitation answer", "create_invite", {{"email", "x"}}, "/invite/create", html, false, nullptr,
         "invite parse failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Queued before the call, so that this reply meets the request the command is about to
        // send.
        service.queue(c.path, c.reply);
        // A row's {} makes a null Json and not an empty object, so it is replaced by the object
        // that call uses by default.
        const auto got = call(c.command, c.args.is_null() ? Json::object() : c.args);
        ASSERT_EQ(got.ok, c.ok) << got.value;
        if (c.ok)
            EXPECT_EQ(got.value, c.value);
        else
            EXPECT_TRUE(got.value.get<std::string>().starts_with(c.prefix)) << got.value;
    }
    // The 401 row ran first, so the token has survived that refusal and the seven replies after
    // it.
    EXPECT_EQ(auth::require_session_token(*state), "tok-acct") << "no refusal ends the session here";
}

TEST_F(AccountCommandsTest, AServiceThatCannotBeReachedIsANetworkError) {
    sign_in("tok-acct");
    const std::string closed = vesk_test::closed_address_holding("9");
    ASSERT_FALSE(closed.empty());
    // Replaces the address set in SetUp; TearDown removes the variable, so nothing has to be
    // restored here.
    setenv("VESK_PLINOX_API_URL", closed.c_str(), 1);
    // The account read turns a refusal into null but reports a lost connection as an error, so a
    // page can tell "no account" from "no network".
    const std::pair<std::string, std::string> cases[] = {
        {"get_account_info", "network error: "},
        {"set_user_roles", "network error: "},
        {"create_invite", "invite create failed: "},
    };
    for (const auto& [command, prefix] : cases) {
        SCOPED_TRACE(command);
        // Each command gets the arguments it requires; without them it would be refused before it
        // tried to connect.
        Json args = Json::object();
        if (command == "set_user_roles") args["roles"] = Json::array();
        if (command == "create_invite") args["email"] = "x";
        const auto got = call(command, args);
        ASSERT_FALSE(got.ok);
        EXPECT_TRUE(got.value.get<std::string>().starts_with(prefix)) << got.value;
    }
}

TEST_F(AccountCommandsTest, AMistypedArgumentIsRefusedBeforeAnyRequest) {
    sign_in("tok-acct");
    // A single text stands where a list of texts belongs.
    const auto got = call("set_user_roles", {{"roles", "sales"}});
    ASSERT_FALSE(got.ok);
    EXPECT_NE(got.value.get<std::string>().find("invalid args `roles` for command `set_user_roles`"), std::string::npos)
        << got.value;
    // The test is signed in, so the empty list shows that the argument check stopped the command
    // and not a missing session.
    EXPECT_TRUE(service.all_requests().empty());
}

}  // namespace
