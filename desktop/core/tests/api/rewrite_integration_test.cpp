// "/rewrite" against the double: the three bodies byte for byte and the
// reading of the answers, failures included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/service.h"

using namespace vesk_lib::api;
using vesk_test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using RewriteTest = vesk_test::ApiTest;

// Two ways to /rewrite are tried: the lean selection calls, which build a small body themselves,
// and the full one, where rewrite_body makes the JSON from a glossary context and send_rewrite
// sends it. Bodies are compared as text, so key order counts. The two ways word their failures
// differently: the lean calls give the status or the client's error, while send_rewrite puts its
// own prefix in front. Tests of network failures point the base address at a closed one.
TEST_F(RewriteTest, LeanBodiesAndHeaders) {
    auto r = rewrite_selection_request(client, "tok", "make it \"nice\"", "inbox");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "rewritten");
    auto t = translate_selection_request(client, "tok", "Hallo", "English");
    ASSERT_TRUE(t) << t.error();

    auto sent = service.requests("/rewrite");
    ASSERT_EQ(sent.size(), 2u);
    // The selection travels as text under the fixed instruction "context". The translate call
    // instead names its target language in a profile and sends no screen_context at all.
    EXPECT_EQ(sent[0].body, R"({"instruction":"context","screen_context":"inbox","text":"make it \"nice\""})");
    EXPECT_EQ(sent[1].body, R"({"instruction":"translate","profile":{"language":"English"},"text":"Hallo"})");
    for (auto& s : sent) {
        EXPECT_EQ(s.header("Authorization"), "Bearer tok");
        EXPECT_EQ(s.header("Content-Type"), "application/json");
    }
}

TEST_F(RewriteTest, LeanAnswers) {
    struct Case {
        Reply reply;
        std::optional<std::string> text;  // nothing: a failure containing `error`
        std::string error;
    };
    // With status 200 and valid JSON, a "text" that is missing or of the wrong type reads as empty
    // and is no failure. The status is judged first, so the 401 fails although its body holds a
    // readable text.
    const std::vector<Case> cases = {
        {Reply::json(200, R"({"text":"done","other":1})"), "done", ""},
        {Reply::json(200, R"({"text":5})"), "", ""},
        {Reply::json(200, R"(["text"])"), "", ""},
        {Reply::json(200, "<html>oops</html>"), std::nullopt, "error decoding response body"},
        {Reply::json(500, R"({"code":"boom"})"), std::nullopt, "500 Internal Server Error"},
        {Reply::json(401, R"({"text":"not for pasting"})"), std::nullopt, "401 Unauthorized"},
    };
    for (auto& c : cases) {
        service.queue("/rewrite", c.reply);
        auto r = rewrite_selection_request(client, "tok", "x", "");
        if (c.text) {
            ASSERT_TRUE(r) << c.reply.body << ": " << r.error();
            EXPECT_EQ(*r, *c.text);
        } else {
            ASSERT_FALSE(r) << c.reply.body;
            EXPECT_THAT(r.error(), HasSubstr(c.error));
        }
    }
    EXPECT_TRUE(log.contains("[rewrite] /rewrite answered 500 Internal Server Error"));

    // Both lean calls share one path, and only the tag in the log, [rewrite] or [translate], tells
    // them apart.
    service.queue("/rewrite", Reply::json(503, ""));
    EXPECT_FALSE(translate_selection_request(client, "tok", "x", "de"));
    EXPECT_TRUE(log.contains("[translate] /rewrite answered 503 Service Unavailable"));
}

TEST_F(RewriteTest, LeanTransportFailureIsTheClientError) {
    // The base address is read from the environment when the call is made, so changing it here is
    // enough, and the fixture's client can stay as it is.
    setenv("VESK_PLINOX_API_URL", closed_address().c_str(), 1);
    auto r = translate_selection_request(client, "tok", "x", "de");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("error sending request for url ("));
    EXPECT_THAT(r.error(), HasSubstr("connection refused"));
}

TEST_F(RewriteTest, FullBodyProfileRules) {
    GlossaryContext ctx;
    ctx.roles = {"dev"};
    ctx.glossary = {{.term = "Vesk", .category = "product", .description = "d", .alt_forms = {"vesc"}, .roles = {"dev"}}};
    ctx.rules = {{"vesc", "Vesk", "user"}};
    ctx.profile = vesk_lib::Json::parse(R"({"zeta":{"b":1,"a":2},"preferred_quality":"low"})");

    // The caller's profile is kept and gains dictation_language and roles; its own
    // preferred_quality "low" is not replaced by the "high" used when none is given. A rule is
    // sent as a pair, without its third value "user", and keys are sorted in nested objects too.
    EXPECT_EQ(rewrite_body(ctx, "hi", "shorter", "", "de", std::nullopt),
              R"({"dictionary":[["vesc","Vesk"]],"glossary":[{"alt_forms":["vesc"],"category":"product","description":"d","roles":["dev"],"term":"Vesk"}],)"
              R"("instruction":"shorter","profile":{"dictation_language":"de","preferred_quality":"low","roles":["dev"],"zeta":{"a":2,"b":1}},)"
              R"("screen_context":"","text":"hi"})");

    GlossaryContext empty;
    struct Case {
        std::string instruction;
        std::string language;
        std::optional<std::string> target;
        std::string profile;
    };
    // The exact instruction "translate" puts the target into language, or English when there is
    // none. "Translate" with a capital does not count as that instruction, so its row gets
    // dictation_language "fr" instead. Neither "auto" nor an empty language is passed on as a
    // dictation language.
    const Case cases[] = {
        {"translate", "auto", std::nullopt, R"({"language":"English","preferred_quality":"high","roles":[]})"},
        {"translate", "", "German", R"({"language":"German","preferred_quality":"high","roles":[]})"},
        {"Translate", "fr", std::nullopt, R"({"dictation_language":"fr","preferred_quality":"high","roles":[]})"},
    };
    for (auto& c : cases) {
        auto body = vesk_lib::Json::parse(rewrite_body(empty, "t", c.instruction, "sc", c.language, c.target));
        EXPECT_EQ(body["profile"].dump(), c.profile) << c.instruction;
        EXPECT_EQ(body["screen_context"], "sc");
    }
}

TEST_F(RewriteTest, FullRequestAnswers) {
    struct Case {
        Reply reply;
        bool ok;
        std::string expected;  // the text, or the start of the error
    };
    // The reply's body follows the prefix as it stands and the status is not mentioned, so the 401
    // with an empty body leaves the bare prefix. As with the lean calls, a "text" that is a number
    // gives an empty result.
    const std::vector<Case> cases = {
        {Reply::json(200, R"({"text":"Better."})"), true, "Better."},
        {Reply::json(200, R"({"text":5})"), true, ""},
        {Reply::json(200, "not json"), false, "decode error: error decoding response body"},
        {Reply::json(500, "oops"), false, "rewrite failed: oops"},
        {Reply::json(401, ""), false, "rewrite failed: "},
    };
    for (auto& c : cases) {
        service.queue("/rewrite", c.reply);
        auto r = send_rewrite(client, "tok", R"({"text":"x"})");
        EXPECT_EQ(r.has_value(), c.ok) << c.reply.body;
        // StartsWith would accept anything after the bare prefix, so the row with the empty body
        // is compared in full.
        if (c.ok) EXPECT_EQ(*r, c.expected);
        else if (c.expected == "rewrite failed: ") EXPECT_EQ(r.error(), c.expected);
        else EXPECT_THAT(r.error(), StartsWith(c.expected));
    }
    // Seven is the length of "Better.", the result of the first row.
    EXPECT_TRUE(log.contains("[rewrite] result: 7 chars"));

    // Done after the table, since from here on calls no longer reach the double.
    setenv("VESK_PLINOX_API_URL", closed_address().c_str(), 1);
    auto r = send_rewrite(client, "tok", "{}");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("network error: error sending request for url ("));
}

}  // namespace
