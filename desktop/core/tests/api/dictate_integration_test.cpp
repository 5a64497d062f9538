// The "/dictate" request against the service double: its form and headers
// byte for byte, the attempts and their pauses, the error texts, the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/provider.h"
#include "api/api_fixture.h"

using namespace vesk_lib::api;
using vesk_test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// A take with a zero byte inside: the part carries bytes, not a C string.
const std::string k_dictate_take("OggS\0\x01\x02 take", 12);

// Adds a standard take and a shortcut for the call to the fixture. A test that queues no reply
// gets the double's default answer, which the request accepts as a success.
class DictateTest : public vesk_test::ApiTest {
public:
    TranscribeArgs args() {
        TranscribeArgs a;
        // Copied by iterators, so the zero byte at index 4 does not end the audio and all 12 bytes
        // go out.
        a.audio.assign(k_dictate_take.begin(), k_dictate_take.end());
        a.token = "tok-123";
        return a;
    }
    vesk_lib::Result<Transcription> dictate(const TranscribeArgs& a) { return provider::transcribe(client, a); }
};

TEST_F(DictateTest, BareRequestHasOnlyTheFixedPartsAndTheBearer) {
    auto a = args();
    ASSERT_TRUE(dictate(a));
    auto reqs = service.requests("/dictate");
    ASSERT_EQ(reqs.size(), 1u);
    auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    // ElementsAre also fixes the order of the parts. An untouched cleanup setting sends no part of
    // its own; the next test shows that false does.
    EXPECT_THAT(r.part_names(), ElementsAre("file", "model", "response_format", "temperature"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*r.part("file"), (vesk_test::RecordedPart{"file", "audio.ogg", "audio/ogg", k_dictate_take}));
    EXPECT_EQ(r.part("model")->data, "whisper-large-v3-turbo");
    EXPECT_EQ(r.part("response_format")->data, "json");
    EXPECT_EQ(r.part("temperature")->data, "0");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.header("User-Agent"), "Plinox-Dravell/1.10.18");
    EXPECT_THAT(*r.header("Content-Type"), StartsWith("multipart/form-data; boundary="));
    EXPECT_THAT(r.headers_starting("X-Plinox"), IsEmpty());
}

TEST_F(DictateTest, EveryOptionalInputAsFormFieldAndHeader) {
    auto a = args();
    a.cleanup = false;
    a.language = "de";
    a.tone = "friendly";
    // Covers a two-byte character, one outside the basic plane, quotes and a line break, because
    // the form and the header escape the same text differently.
    a.screen_text = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\n";
    a.translate_from = "de";
    // Split after the escape, since the "a" that follows would otherwise be read as another hex
    // digit.
    a.translate_to = "fran\xc3\xa7" "ais";
    a.corrections = {{"vesc", "Vesk", "user"}};
    a.glossary = {{.term = "Opus", .category = "codec", .description = "audio", .alt_forms = {"opus"}, .roles = {}}};
    // The blank at the end is U+2003, so trimming only ASCII spaces would fail the "de,en" check
    // below.
    a.languages = "  de,en \xe2\x80\x83";
    ASSERT_TRUE(dictate(a));
    auto r = service.requests("/dictate").at(0);

    EXPECT_THAT(r.part_names(),
                ElementsAre("file", "model", "response_format", "temperature", "language", "plinox_cleanup",
                            "plinox_context", "plinox_translate_from", "plinox_translate_to", "plinox_dictionary",
                            "plinox_languages"));
    // The form keeps UTF-8 as it is and escapes only the quotes and the line break. Object members
    // come in alphabetical order, here and in the dictionary, whose corrections are arrays of
    // three strings instead of objects.
    const std::string context = "{\"screen_text\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \\\"q\\\"\\n\",\"tone\":\"friendly\"}";
    const std::string dictionary =
        R"({"corrections":[["vesc","Vesk","user"]],"glossary":[{"alt_forms":["opus"],"category":"codec","description":"audio","roles":[],"term":"Opus"}]})";
    EXPECT_EQ(r.part("language")->data, "de");
    EXPECT_EQ(r.part("plinox_cleanup")->data, "false");
    EXPECT_EQ(r.part("plinox_context")->data, context);
    EXPECT_EQ(r.part("plinox_translate_from")->data, "de");
    EXPECT_EQ(r.part("plinox_translate_to")->data, "fran\xc3\xa7" "ais");
    EXPECT_EQ(r.part("plinox_dictionary")->data, dictionary);
    EXPECT_EQ(r.part("plinox_languages")->data, "de,en");

    EXPECT_EQ(r.header("X-Plinox-Cleanup"), "false");
    // The same JSON with everything outside ASCII escaped: the emoji U+1F600 becomes the surrogate
    // pair d83d de00. Parsed, it equals the form's context.
    EXPECT_EQ(r.header("X-Plinox-Context"), R"({"screen_text":"caf\u00e9 \ud83d\ude00 \"q\"\n","tone":"friendly"})");
    EXPECT_EQ(r.header("X-Plinox-Translate-From"), "de");
    // The value with the ç reaches the form only, while the plain "de" above reaches both places.
    EXPECT_EQ(r.header("X-Plinox-Translate-To"), std::nullopt);
    EXPECT_EQ(r.header("X-Plinox-Dictionary"), dictionary);
    // The languages have no header even though "de,en" is plain ASCII; they travel in the form
    // alone.
    EXPECT_EQ(r.header("X-Plinox-Languages"), std::nullopt);
}

// An input that is not set leaves no trace: the context has no screen_text member instead of an
// empty one, and languages that are blank after trimming produce no part at all.
TEST_F(DictateTest, ToneAloneAndBlankLanguages) {
    auto a = args();
    a.tone = "formal";
    a.languages = "   ";
    ASSERT_TRUE(dictate(a));
    auto r = service.requests("/dictate").at(0);
    EXPECT_EQ(r.part("plinox_context")->data, R"({"tone":"formal"})");
    EXPECT_EQ(r.header("X-Plinox-Context"), R"({"tone":"formal"})");
    EXPECT_EQ(r.part("plinox_languages"), nullptr);
}

TEST_F(DictateTest, OversizedHeadersAreDroppedButTheFormKeepsThem) {
    struct Case {
        std::size_t screen_bytes;
        bool context_header;
    };
    // The dictionary is too long in both rounds, the context only in the second. The first round
    // therefore shows that each header is judged by its own size and one dropped header does not
    // take the other with it.
    for (auto c : {Case{100, true}, Case{9'000, false}}) {
        auto a = args();
        a.screen_text = std::string(c.screen_bytes, 's');
        a.corrections = {{std::string(9'000, 'x'), "y", "user"}};
        ASSERT_TRUE(dictate(a));
        // The double keeps the requests of both rounds, so the newest one is the one to look at.
        auto r = service.requests("/dictate").back();
        EXPECT_EQ(r.header("X-Plinox-Dictionary"), std::nullopt);
        EXPECT_EQ(r.header("X-Plinox-Context").has_value(), c.context_header) << c.screen_bytes;
        // Strictly greater, because the JSON around the text adds to the 9,000 bytes; a form value
        // cut to a limit would fail here.
        EXPECT_GT(r.part("plinox_dictionary")->data.size(), 9'000u);
        EXPECT_GT(r.part("plinox_context")->data.size(), c.screen_bytes);
    }
}

TEST_F(DictateTest, AnswerMembersBecomeTheTranscription) {
    struct Case {
        const char* body;
        Transcription expected;
    };
    // A missing or null "raw" falls back to "text", a null "language" becomes none, and the
    // unknown member "extra" is ignored. The third expected member is not a copy of "translated".
    // The blank after the last object is accepted, unlike the stray "x" in the next test.
    const Case cases[] = {
        {R"({"text":"hi"})", {"hi", "hi", false, std::nullopt}},
        {R"({"text":"Hi.","raw":"hi","translated":false,"language":"en","extra":1})", {"hi", "Hi.", true, "en"}},
        {R"({"text":"Hi.","raw":null,"translated":true,"language":null} )", {"Hi.", "Hi.", false, std::nullopt}},
    };
    for (auto& c : cases) {
        service.queue("/dictate", Reply::json(200, c.body));
        auto t = dictate(args());
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(*t, c.expected) << c.body;
    }
    EXPECT_TRUE(log.contains("[proxy:dictate] http=HTTP/1.1 upload=12B ttfb+upload="));
    // The first answer, {"text":"hi"}, is 13 bytes long; the 12 uploaded bytes above are the take
    // alone, without the form around it.
    EXPECT_THAT(log.matching("[proxy:dictate]").at(0), HasSubstr("download=13B"));
}

TEST_F(DictateTest, UnreadableAnswersAreParseErrorsWithoutRetry) {
    for (const char* body : {R"({"raw":"x"})", R"({"text":5})", "[1]", R"({"text":"a"} x)", "<html>"}) {
        service.queue("/dictate", Reply::json(200, body));
        auto t = dictate(args());
        ASSERT_FALSE(t) << body;
        EXPECT_THAT(t.error(), StartsWith("Proxy dictate parse error: ")) << body;
    }
    // Five bodies and five requests: a 200 that cannot be read is final, since only one attempt
    // was made for each.
    EXPECT_EQ(service.count("/dictate"), 5u);
    EXPECT_THAT(clock->sleeps(), IsEmpty());
}

TEST_F(DictateTest, RetriesOnlyWhatMayPassWithGrowingPauses) {
    struct Case {
        std::vector<Reply> replies;
        std::size_t attempts;
        std::vector<std::chrono::milliseconds> pauses;
        std::string error;  // empty: succeeds
    };
    // An empty 503 is tried three times with pauses of 500 and 1,000 ms, but the same status with
    // the code asr_failed ends after one attempt, so the body counts as well as the status. In the
    // last case the 500 arrives on the third attempt, which is the final one, and its error is the
    // one reported.
    const std::vector<Case> cases = {
        {{Reply::json(503, ""), Reply::json(503, ""), Reply::json(503, "")}, 3, {ms(500), ms(1000)},
         "Proxy dictate error (503 Service Unavailable)"},
        {{Reply::error(503, "asr_failed")}, 1, {}, "Proxy dictate error (503 Service Unavailable): asr_failed"},
        {{Reply::error(500, "bad_request")}, 1, {}, "Proxy dictate error (500 Internal Server Error): bad_request"},
        {{Reply::json(501, "")}, 1, {}, "Proxy dictate error (501 Not Implemented)"},
        {{Reply::json(404, "")}, 1, {}, "Proxy dictate error (404 Not Found)"},
        {{Reply::json(429, ""), Reply::json(200, R"({"text":"ok"})")}, 2, {ms(500)}, ""},
        {{Reply::json(408, ""), Reply::json(425, ""), Reply::json(200, R"({"text":"ok"})")}, 3, {ms(500), ms(1000)}, ""},
        {{Reply::json(502, ""), Reply::json(504, ""), Reply::error(500, "boom")}, 3, {ms(500), ms(1000)},
         "Proxy dictate error (500 Internal Server Error): boom"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A double for each case keeps the request counts apart and stops unused replies from
        // reaching the next case. The client was built before this address was set, so the test
        // relies on the address being looked up for each request.
        vesk_test::ServiceDouble fresh;
        setenv("VESK_PLINOX_API_URL", fresh.base_url().c_str(), 1);
        auto recording = std::make_shared<vesk_test::RecordingClock>();
        vesk_lib::clock::install_clock(recording);
        for (auto& r : cases[i].replies) fresh.queue("/dictate", r);
        auto t = dictate(args());
        EXPECT_EQ(fresh.count("/dictate"), cases[i].attempts) << "case " << i;
        // The take is read into each attempt as it goes out: every one carries all of it.
        for (const auto& sent : fresh.requests("/dictate")) {
            const auto* file = sent.part("file");
            EXPECT_TRUE(file && file->data == k_dictate_take) << "case " << i;
        }
        EXPECT_EQ(recording->sleeps(), cases[i].pauses) << "case " << i;
        // The streamed t.error() is evaluated only when the check fails, so it is not touched on a
        // successful result.
        if (cases[i].error.empty()) EXPECT_TRUE(t) << "case " << i << ": " << t.error();
        else EXPECT_EQ(t ? std::string("ok") : t.error(), cases[i].error) << "case " << i;
    }
    // The loop left the last case's clock installed; this puts the fixture's own clock back.
    vesk_lib::clock::install_clock(clock);
}

TEST_F(DictateTest, RetryWarningNamesAttemptStatusAndPause) {
    // Only two failures are queued, so the third attempt gets the default answer. No third warning
    // is possible, as a pause follows only a failed attempt that has a successor.
    service.queue("/dictate", 2, Reply::json(503, ""));
    ASSERT_TRUE(dictate(args()));
    EXPECT_TRUE(log.contains("[proxy] dictate attempt 1/3: 503 Service Unavailable, retry in 500ms"));
    EXPECT_TRUE(log.contains("[proxy] dictate attempt 2/3: 503 Service Unavailable, retry in 1000ms"));
}

TEST_F(DictateTest, ErrorBodiesMapToCodesAndTheQuotaSentence) {
    struct Case {
        Reply reply;
        std::string error;
    };
    const std::string dot = "\xc2\xb7";
    // A code is shown when it has at most 40 characters and no hyphen; an empty one still leaves
    // the colon and blank. A code that is a number, or a body that is not JSON, adds nothing to
    // the status. A 402 becomes the quota sentence when its code is quota_exceeded or missing,
    // while another code such as payment_failed keeps the plain form. A missing or negative limit
    // reads as 1,000. The date is taken apart at its hyphens: "+12" and "007" give 7 Dec whatever
    // the year says, but month 13 or a time after the day falls back to the 1st.
    const std::vector<Case> cases = {
        {Reply::error(400, "bad_request"), "Proxy dictate error (400 Bad Request): bad_request"},
        {Reply::error(400, "bad-request"), "Proxy dictate error (400 Bad Request)"},
        {Reply::error(400, std::string(41, 'a')), "Proxy dictate error (400 Bad Request)"},
        {Reply::error(400, std::string(40, 'a')), "Proxy dictate error (400 Bad Request): " + std::string(40, 'a')},
        {Reply::error(400, ""), "Proxy dictate error (400 Bad Request): "},
        {Reply::json(400, R"({"code":7})"), "Proxy dictate error (400 Bad Request)"},
        {Reply::json(401, "Unauthorized"), "Proxy dictate error (401 Unauthorized)"},
        {Reply::json(599, ""), "Proxy dictate error (599 <unknown status code>)"},
        {Reply::json(402, R"({"code":"quota_exceeded","limit":2000,"resets_at":"2026-03-05"})"),
         "You've used your 2,000 words for this month " + dot + " resets 5 Mar. This recording is saved."},
        {Reply::json(402, ""), "You've used your 1,000 words for this month " + dot + " resets on the 1st. This recording is saved."},
        {Reply::json(402, R"({"limit":1000000,"resets_at":"2026-03-05T00:00:00Z"})"),
         "You've used your 1,000,000 words for this month " + dot + " resets on the 1st. This recording is saved."},
        {Reply::json(402, R"({"limit":500,"resets_at":"2026-13-05"})"),
         "You've used your 500 words for this month " + dot + " resets on the 1st. This recording is saved."},
        {Reply::json(402, R"({"limit":-3,"resets_at":"x-+12-007"})"),
         "You've used your 1,000 words for this month " + dot + " resets 7 Dec. This recording is saved."},
        {Reply::error(402, "payment_failed"), "Proxy dictate error (402 Payment Required): payment_failed"},
    };
    for (auto& c : cases) {
        service.queue("/dictate", c.reply);
        auto t = dictate(args());
        ASSERT_FALSE(t) << c.reply.body;
        EXPECT_EQ(t.error(), c.error) << c.reply.status << " " << c.reply.body;
    }
    // One check for the whole table: not a single case paused, so none of these answers was
    // retried.
    EXPECT_THAT(clock->sleeps(), IsEmpty());
}

TEST_F(DictateTest, RetryAfterIsReadFromA429) {
    auto reply = Reply::json(429, R"({"code":"rate_limit"})");
    reply.headers = {{"Retry-After", " 7 "}};
    service.queue("/dictate", reply);
    Request r{.method = "POST", .url = service.base_url() + "/dictate", .body = "x"};
    // Sent through the client directly, a 429 comes back as an ordinary answer and not as an
    // error, and retry_after_secs reads 7 despite the blanks around it.
    auto answer = client.send(r);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->status, 429);
    EXPECT_EQ(retry_after_secs(*answer), 7u);

    // The request itself retries a 429 after its own pause.
    service.queue("/dictate", reply);
    ASSERT_TRUE(dictate(args()));
    // The header's 7 seconds do not lengthen the pause. The single entry also shows that the
    // direct send above slept for nothing.
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::milliseconds>{ms(500)});
}

TEST_F(DictateTest, TimedOutAttemptsAreRetriedThenReported) {
    // Each answer is held for 1,500 ms and the client gives up after 250 ms. Being the default
    // reply, it meets all three attempts, so the text "late" is never received.
    service.set_default("/dictate", Reply{.body = R"({"text":"late"})", .delay = ms(1'500)});
    auto t = provider::transcribe(impatient_client(), args());
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error(), StartsWith("Proxy dictate failed: error sending request for url (" + service.base_url() +
                                      "/dictate)"));
    EXPECT_THAT(t.error(), HasSubstr("operation timed out"));
    EXPECT_EQ(service.count("/dictate"), 3u);
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{ms(500), ms(1000)}));
    EXPECT_TRUE(log.contains("[proxy] dictate attempt 1/3: error sending request for url ("));
}

TEST_F(DictateTest, ADroppedConnectionIsRetried) {
    // Only the first connection is dropped; the second attempt gets the default answer, after the
    // usual first pause.
    service.queue("/dictate", Reply::dropped());
    auto t = dictate(args());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(service.count("/dictate"), 2u);
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::milliseconds>{ms(500)});
}

TEST_F(DictateTest, AFailureToConnectEndsAtOnce) {
    // The double behind this address is already destroyed, so the connection is refused. Unlike a
    // time-out or a dropped connection, that is reported after one attempt without a pause.
    auto url = closed_address();
    setenv("VESK_PLINOX_API_URL", url.c_str(), 1);
    auto t = dictate(args());
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error(), StartsWith("Proxy dictate failed: error sending request for url (" + url + "/dictate)"));
    EXPECT_THAT(t.error(), HasSubstr("connection refused"));
    EXPECT_THAT(clock->sleeps(), IsEmpty());
}

TEST_F(DictateTest, EveryOutcomeGoesToTheFailureRecorder) {
    std::vector<std::optional<long>> statuses;
    std::vector<std::string> urls;
    // The lambda refers to the two local vectors, so it must not stay installed once this test has
    // returned.
    auto previous = set_request_failure_recorder(
        [&](std::string_view method, std::string_view url, std::optional<long> status, auto) {
            EXPECT_EQ(method, "POST");
            urls.emplace_back(url);
            statuses.push_back(status);
        });
    service.queue("/dictate", Reply::json(503, ""));
    ASSERT_TRUE(dictate(args()));
    set_request_failure_recorder(previous);
    // The recorder hears of each attempt, not only of the final result, and of the successful 200
    // as well as the 503.
    EXPECT_THAT(statuses, ElementsAre(503, 200));
    EXPECT_EQ(urls.at(0), service.base_url() + "/dictate");
}

}  // namespace
