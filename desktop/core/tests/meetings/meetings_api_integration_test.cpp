// The meetings proxy against the service double: what an allowed request
// carries, how each kind of answer comes back, and that refused requests
// never reach the service.

#include "meetings/meetings_api.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "support/account_fixture.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "util/json.h"

namespace {

using vesk_lib::Json;
using vesk_lib::meeting_window::meetings_api;
using vesk_test::Reply;

// This has the id shape that the route check accepts, so requests built with it get past the
// allow-list and reach the double.
const std::string k_mid = "01HZX3Q4ABCDEFGHJKMNPQRSTV";
// A distinctive text, so that searching the captured log for it cannot match anything else by
// chance.
const std::string k_meetings_token = "tok-meetings-42";

class MeetingsApiTest : public vesk_test::AccountFixture {};

TEST_F(MeetingsApiTest, SendsAnAllowedRequestWithTheBearerTokenAndItsJsonBody) {
    sign_in(k_meetings_token);
    // The double files replies and requests under the path without its query, so this one string
    // serves for queueing and lookup while the sent target still carries "?lang=en".
    const std::string path = "/meetings/" + k_mid + "/notes";
    service.queue(path, Reply::json(201, R"({"id":"n1","done":true})"));

    auto answer = meetings_api(*state, "POST", path + "?lang=en", Json{{"style", "brief"}});

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"id", "n1"}, {"done", true}}));
    const auto sent = service.requests(path);
    // Stops the test here if nothing was sent, because the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, path + "?lang=en");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + k_meetings_token);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(sent[0].body), (Json{{"style", "brief"}}));
}

TEST_F(MeetingsApiTest, AnswersEachKindOfServiceAnswerWithItsCode) {
    sign_in(k_meetings_token);
    struct Case {
        const char* name;
        Reply reply;
        // Both an absent body and a JSON null send no body, while an empty object is sent as "{}".
        std::optional<Json> body;
        std::string expected;  // the answer's JSON text, or the error text
        bool ok = false;
    };
    // A Retry-After of "12" is passed on as "retry_after=12", but a date in the same header is
    // left out and the bare "http_429" remains. A 401 gives the same "auth-required" text as being
    // signed out.
    const Case cases[] = {
        {"null body sends none", Reply::json(200, R"([1,2])"), Json(nullptr), "[1,2]", true},
        {"empty object is sent", Reply::json(200, R"({})"), Json::object(), "{}", true},
        {"not found", Reply::json(404, "{}"), std::nullopt, "not_found"},
        {"unauthorised", Reply::json(401, "{}"), std::nullopt, "auth-required"},
        {"busy with seconds",
         Reply{.status = 429, .body = "{}", .headers = {{"Retry-After", "12"}}}, std::nullopt,
         "http_429 retry_after=12"},
        {"busy with a date",
         Reply{.status = 429, .body = "{}", .headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
         std::nullopt, "http_429"},
        {"unavailable", Reply::json(503, "{}"), std::nullopt, "http_503"},
    };
    const std::string path = "/voices/undo";
    for (const auto& c : cases) {
        service.queue(path, c.reply);
        // The rows share one path and the double's count keeps growing, so each row checks for a
        // rise of one rather than a fixed total.
        const auto before = service.count(path);
        auto answer = meetings_api(*state, "POST", path, c.body);
        ASSERT_EQ(service.count(path), before + 1) << c.name;
        // The assertion above guarantees that the last entry exists and belongs to this row.
        const auto sent = service.requests(path).back();
        if (c.ok) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            EXPECT_EQ(answer->dump(), c.expected) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), c.expected) << c.name;
        }
        // The presence check must come first, since an empty optional cannot be dereferenced.
        const bool body_sent = c.body && !c.body->is_null();
        EXPECT_EQ(sent.header("Content-Type") == "application/json", body_sent) << c.name;
        EXPECT_EQ(sent.body, body_sent ? c.body->dump() : "") << c.name;
    }

    // A success without a JSON body cannot be handed on.
    service.queue(path, Reply{.status = 204, .body = ""});
    auto empty = meetings_api(*state, "POST", path, std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("decode: ")) << empty.error();
    // More text has to follow the prefix, so the error also says why decoding failed.
    EXPECT_GT(empty.error().size(), std::string("decode: ").size());
}

TEST_F(MeetingsApiTest, RefusesWithoutSendingAndLogsOnlyALostRequestWithoutTheToken) {
    // Created before the first call so that the log checks at the end cover all three requests.
    vesk_test::LogCapture log;

    // Signed out: nothing goes out.
    auto signed_out = meetings_api(*state, "GET", "/meetings", std::nullopt);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "auth-required");

    sign_in(k_meetings_token);
    // The token is in place by now, so this refusal comes from the route check: /meetings takes
    // GET but not POST.
    auto refused = meetings_api(*state, "POST", "/meetings", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "bad_route");
    // The signed-out call used the same path, so a count of zero covers both attempts.
    EXPECT_EQ(service.count("/meetings"), 0u);

    service.queue("/meetings", Reply::dropped());
    auto lost = meetings_api(*state, "GET", "/meetings?limit=5", std::nullopt);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "offline");
    EXPECT_EQ(log.matching("[meetings] api GET failed: ").size(), 1u);
    // One line matches the full text and one matches the bare tag, so it is the same line, and the
    // two refused calls logged nothing under that tag.
    EXPECT_EQ(log.matching("[meetings]").size(), 1u);
    EXPECT_FALSE(log.contains(k_meetings_token));
}

}  // namespace
