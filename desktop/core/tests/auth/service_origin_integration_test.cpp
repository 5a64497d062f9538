// Every kind of service request against a service that redirects it to a
// server elsewhere, which would answer plausibly: the request fails there
// and then, the server elsewhere is never asked, and the session stays.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "api/http.h"
#include "api/provider.h"
#include "api/service.h"
#include "api/sync_requests.h"
#include "auth/refresher.h"
#include "auth/sign_in.h"
#include "auth/sign_out.h"
#include "commands/account_commands.h"
#include "commands/glossary_commands.h"
#include "feedback/report.h"
#include "meetings/meetings_api.h"
#include "meetings/upload_protocol.h"
#include "reporting/funnel.h"
#include "support/account_fixture.h"

namespace {

using namespace vesk_lib;
using vesk_test::Reply;

const std::string k_origin_token = "tok-1";
const std::string k_origin_email = "ann@example.com";

// Pairs the account fixture with a second service double that stands in for the redirect target. A
// session refresh or account request that followed the redirect would get a usable 200 there, so
// it would change the stored token or email instead of failing quietly.
class ServiceOrigin : public vesk_test::AccountFixture {
public:
    void SetUp() override {
        AccountFixture::SetUp();
        // The token and the email served here differ from the ones signed in with. If either
        // answer were taken over, the token or email check at the end of the loop would show it.
        elsewhere.set_default(std::string(auth::k_path_auth_refresh), Reply::json(200, R"({"token":"tok-elsewhere"})"));
        elsewhere.set_default(std::string(auth::k_path_auth_me),
                              Reply::json(200, R"({"user":{"email":"mallory@example.com","first_name":"Mal"}})"));
    }
    api::TranscribeArgs take() {
        api::TranscribeArgs a;
        const std::string_view bytes = "OggS take";
        a.audio.assign(bytes.begin(), bytes.end());
        a.token = k_origin_token;
        return a;
    }

    vesk_test::ServiceDouble elsewhere;
};

// Runs a table of requests one by one, each with a fresh sign-in and a redirect set on its own
// path. A new kind of request belongs in the table, with the path it really asks.
TEST_F(ServiceOrigin, NoRequestKindIsAnsweredFromElsewhere) {
    // A failed request: whatever the caller reports, or nothing when it only logs.
    using Outcome = std::optional<std::string>;
    struct Case {
        const char* what;
        std::string path;
        std::function<Outcome()> run;
    };
    // Turns a success into an empty string and a failure into its message, so that an empty
    // outcome below means the request passed. Callers that only log return no outcome, and their
    // cases rest on the request counts and the session alone.
    const auto error_of = [](const auto& result) -> Outcome {
        if (result) return std::string();
        return std::string(result.error());
    };
    const Case cases[] = {
        {"session refresh", std::string(auth::k_path_auth_refresh),
         [&] { auth::refresh_session(app()); return Outcome{}; }},
        {"account request", std::string(auth::k_path_auth_me),
         [&] { auth::refresh_account_info(app()); return Outcome{}; }},
        {"dictation", "/dictate", [&] { return error_of(api::provider::transcribe(state->http_client, take())); }},
        {"rewrite", std::string(api::k_path_rewrite),
         [&] { return error_of(api::send_rewrite(state->http_client, k_origin_token, R"({"text":"x"})")); }},
        {"history pull", "/transcripts",
         [&] { return error_of(api::sync::pull_page(state->http_client, k_origin_token, 0)); }},
        {"history push", "/transcripts",
         [&] {
             const config::SnippetRow row{.id = "row-1", .text = "words", .source = "app", .updated_at = 7};
             return error_of(api::sync::push_row(state->http_client, k_origin_token, row));
         }},
        {"account info command", std::string(auth::k_path_auth_me),
         [&] { return error_of(lib::get_account_info(*state)); }},
        {"glossary", std::string(lib::k_path_glossary), [&] { return error_of(lib::get_glossary(*state)); }},
        {"meetings", std::string(meetings::uploader::k_path_meetings),
         [&] {
             return error_of(meeting_window::meetings_api(*state, "GET", meetings::uploader::k_path_meetings, std::nullopt));
         }},
        {"feedback", std::string(feedback::k_path_feedback),
         [&] { return error_of(feedback::feedback_send(*state, "bug", "it broke", std::nullopt)); }},
        {"account deletion", std::string(auth::k_path_account),
         [&] { return error_of(auth::delete_account(app(), *state)); }},
        {"sign-in start", std::string(auth::k_path_auth_start),
         [&] { return error_of(auth::start_sign_in(app(), "email")); }},
        {"warm-up", std::string(api::k_path_health), [&] { api::api_warmup(state->http_client); return Outcome{}; }},
        {"usage event", std::string(funnel::k_events_path),
         [&] { post_funnel_event(state->http_client, k_origin_token, R"({"event":"x"})"); return Outcome{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Signing in anew gives each case the same starting session, whatever the case before it
        // did.
        sign_in(k_origin_token, k_origin_email);
        service.set_default(c.path, Reply::redirect(elsewhere.base_url() + c.path));
        // Counts are taken before the run because cases share paths and one service: both history
        // cases ask /transcripts, so the second starts with a count above zero.
        const auto asked = service.count(c.path);
        const auto asked_elsewhere = elsewhere.all_requests().size();

        const Outcome outcome = c.run();

        // Without this check a request that was never sent would pass, since the other server
        // would stay unasked too. More than one request is allowed.
        EXPECT_GT(service.count(c.path), asked);
        if (outcome) {
            EXPECT_NE(*outcome, "") << "the request passed";
        }
        EXPECT_EQ(token(), k_origin_token);
        EXPECT_EQ(email(), k_origin_email);
        // Compares all requests and not just those to the case's path, so a follow-up to a
        // different path there would also be noticed.
        EXPECT_EQ(elsewhere.all_requests().size(), asked_elsewhere);
    }
}

}  // namespace
