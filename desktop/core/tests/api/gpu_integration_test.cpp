// The GPU endpoint path against the double: its plain form, the bearer
// rule, the attempts and the error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/provider.h"

using namespace vesk_lib::api;
using vesk_test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Each test passes a short take to provider::transcribe with the GPU provider chosen, then checks
// the result and what the service double received. The fixture's args() gives a complete set of
// arguments, and a test changes only the fields it is about. Pauses between attempts are read from
// a recording clock, and the attempts themselves are counted by the double under this path.
const std::string k_path = "/v1/audio/transcriptions";
// Thirteen bytes long, which is the 13B expected in the upload log line.
const std::string k_gpu_take = "OggS gpu take";

class GpuTest : public vesk_test::ApiTest {
public:
    // The endpoint is the double's bare address. The code under test adds the transcriptions path,
    // which is why requests are looked up under k_path.
    TranscribeArgs args() {
        TranscribeArgs a;
        a.provider = DictationProvider::GpuDirect;
        a.audio.assign(k_gpu_take.begin(), k_gpu_take.end());
        a.token = "tok-9";
        a.gpu_endpoint = service.base_url();
        return a;
    }
};

TEST_F(GpuTest, SendsThePlainFormWhateverTheServiceInputs) {
    auto a = args();
    // Of the settings changed here only language may reach the form; the exact part list below
    // fails if tone, corrections or another one slips in.
    a.language = "fr";
    a.cleanup = false;
    a.tone = "formal";
    a.screen_text = "field";
    a.translate_to = "de";
    a.corrections = {{"a", "b", "c"}};
    a.languages = "fr,de";
    auto t = provider::transcribe(client, a);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, (Transcription{"gpu words", "gpu words", false, std::nullopt}));

    auto r = service.requests(k_path).at(0);
    // ElementsAre checks the order as well as the names, so the file comes first and the language
    // last.
    EXPECT_THAT(r.part_names(), ElementsAre("file", "model", "response_format", "temperature", "language"));
    EXPECT_EQ(*r.part("file"), (vesk_test::RecordedPart{"file", "audio.ogg", "audio/ogg", k_gpu_take}));
    EXPECT_EQ(r.part("model")->data, "whisper-large-v3");
    EXPECT_EQ(r.part("response_format")->data, "json");
    EXPECT_EQ(r.part("temperature")->data, "0");
    EXPECT_EQ(r.part("language")->data, "fr");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-9");
    // The settings must not travel as X-Plinox headers either, and the count of zero shows that
    // /dictate is not asked in addition.
    EXPECT_THAT(r.headers_starting("X-Plinox"), IsEmpty());
    EXPECT_EQ(service.count("/dictate"), 0u);
    EXPECT_TRUE(log.contains("[provider:gpu] upload=13B ok on attempt 1"));
}

TEST_F(GpuTest, EndpointSlashesAndPath) {
    auto a = args();
    // The three trailing slashes go and the path stays, so the request arrives at
    // /base/v1/audio/transcriptions.
    a.gpu_endpoint = service.base_url() + "/base///";
    ASSERT_TRUE(provider::transcribe(client, a));
    EXPECT_EQ(service.count("/base" + k_path), 1u);
}

TEST_F(GpuTest, AnswersAndErrors) {
    // An empty error_start means that success is expected. Otherwise the error must equal it in
    // full, except for the parse error, where only the beginning is compared.
    struct Case {
        std::vector<Reply> replies;
        std::size_t attempts;
        std::vector<std::chrono::milliseconds> pauses;
        std::string error_start;
    };
    // An empty 503 is tried three times with pauses of 500 and 1000 ms, but a 503 with asr_failed
    // ends after one attempt, as do the 402 answers and a 200 that has no "text". A dropped
    // connection is retried too, and the good second reply then makes the call succeed.
    const std::vector<Case> cases = {
        {{Reply::json(200, R"({"raw":"x"})")}, 1, {}, "GPU transcribe parse error: error decoding response body"},
        {{Reply::error(402, "quota_exceeded")}, 1, {}, "GPU transcribe error (402 Payment Required): quota_exceeded"},
        {{Reply::json(402, "")}, 1, {}, "GPU transcribe error (402 Payment Required)"},
        {{Reply::json(503, ""), Reply::json(503, ""), Reply::json(503, "")}, 3, {ms(500), ms(1000)},
         "GPU transcribe error (503 Service Unavailable)"},
        {{Reply::error(503, "asr_failed")}, 1, {}, "GPU transcribe error (503 Service Unavailable): asr_failed"},
        {{Reply::dropped(), Reply::json(200, R"({"text":"ok"})")}, 2, {ms(500)}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new double and a new clock for each row keep request counts and pauses from adding up
        // across rows.
        vesk_test::ServiceDouble fresh;
        auto recording = std::make_shared<vesk_test::RecordingClock>();
        vesk_lib::clock::install_clock(recording);
        for (auto& r : cases[i].replies) fresh.queue(k_path, r);
        auto a = args();
        a.gpu_endpoint = fresh.base_url();
        auto t = provider::transcribe(client, a);
        EXPECT_EQ(fresh.count(k_path), cases[i].attempts) << "case " << i;
        EXPECT_EQ(recording->sleeps(), cases[i].pauses) << "case " << i;
        if (cases[i].error_start.empty()) {
            EXPECT_TRUE(t) << "case " << i << ": " << t.error();
        } else {
            ASSERT_FALSE(t) << "case " << i;
            EXPECT_THAT(t.error(), StartsWith(cases[i].error_start)) << "case " << i;
            if (cases[i].error_start.find("parse") == std::string::npos)
                EXPECT_EQ(t.error(), cases[i].error_start) << "case " << i;
        }
    }
    // The loop leaves the last row's clock installed, so the fixture's own is put back.
    vesk_lib::clock::install_clock(clock);
}

TEST_F(GpuTest, TimeOutsAreRetriedThenReported) {
    // Set as the default and not queued once, so each of the three attempts meets the same late
    // reply.
    service.set_default(k_path, Reply{.body = R"({"text":"late"})", .delay = ms(1'500)});
    auto t = provider::transcribe(impatient_client(), args());
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error(), StartsWith("GPU transcribe failed: error sending request for url ("));
    EXPECT_THAT(t.error(), HasSubstr("operation timed out"));
    EXPECT_EQ(service.count(k_path), 3u);
    // Three attempts have two pauses between them; there is none after the last one.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{ms(500), ms(1000)}));
    EXPECT_TRUE(log.contains("[provider:gpu] attempt 2/3: error sending request"));
}

TEST_F(GpuTest, AnEndpointWithoutSchemeFailsBeforeSending) {
    auto a = args();
    // Without a scheme no request can be built. That is final at once: nothing is sent and no
    // pause is made, unlike a failure on the network.
    a.gpu_endpoint = "127.0.0.1:" + std::to_string(service.port());
    auto t = provider::transcribe(client, a);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error(), StartsWith("GPU transcribe failed: builder error for url ("));
    EXPECT_THAT(service.all_requests(), IsEmpty());
    EXPECT_THAT(clock->sleeps(), IsEmpty());
}

TEST_F(GpuTest, TheTokenDoesNotFollowARedirectToAnotherOrigin) {
    vesk_test::ServiceDouble other;
    service.queue(k_path, Reply::redirect(other.base_url() + k_path));
    ASSERT_TRUE(provider::transcribe(client, args()));
    EXPECT_EQ(service.requests(k_path).at(0).header("Authorization"), "Bearer tok-9");
    auto forwarded = other.requests(k_path);
    ASSERT_EQ(forwarded.size(), 1u);
    // Only the bearer is dropped at the change of origin. The redirect is still followed and the
    // upload arrives with its audio.
    EXPECT_EQ(forwarded[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(forwarded[0].part("file")->data, "OggS gpu take");
}

TEST_F(GpuTest, TheTokenStaysOnARedirectWithinTheOrigin) {
    // A relative target resolves to the service's own origin, so the bearer goes along to the new
    // path.
    service.queue(k_path, Reply::redirect("/moved" + k_path));
    ASSERT_TRUE(provider::transcribe(client, args()));
    EXPECT_EQ(service.requests("/moved" + k_path).at(0).header("Authorization"), "Bearer tok-9");
}

}  // namespace
