// Sending a feedback report and transcribing a voice note against the
// service double: what each request carries, what the draft holds
// afterwards, and that no credential or address of the signed-in user
// leaves with a report.

#include "feedback/report.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feedback/draft.h"
#include "feedback/transcribe.h"
#include "logging.h"
#include "support/account_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "util/json.h"

// What the sending thread asks the allocator for while a report goes out,
// libcurl's requests included: every allocation of the process passes here,
// and only those of the thread that armed the tally are counted. The
// sanitizers bring an allocator of their own, so there the tally is off.
#if defined(__SANITIZE_ADDRESS__)
#define VESK_ALLOCATION_TALLY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_ALLOCATION_TALLY 0
#endif
#endif
#ifndef VESK_ALLOCATION_TALLY
#define VESK_ALLOCATION_TALLY 1
#endif

namespace {
constinit thread_local bool t_tally_armed = false;
constinit thread_local std::size_t t_tally_bytes = 0;
void tally(std::size_t bytes) {
    if (t_tally_armed) t_tally_bytes += bytes;
}
}  // namespace

#if VESK_ALLOCATION_TALLY
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
    tally(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    tally(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    tally(size);
    return __libc_realloc(block, size);
}
}
#endif

namespace {

using vesk_lib::Json;
using vesk_lib::feedback_capture::AttachmentRole;
using vesk_test::RecordedPart;
using vesk_test::Reply;

namespace fc = vesk_lib::feedback_capture;

// A session token of the service's form: a signed web token.
const std::string k_report_token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTQyIn0.c2lnbmF0dXJlLXZhbHVlLTQy";
const std::string k_email = "ann.lee@example.com";

class FeedbackReportTest : public vesk_test::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        fc::clear_draft();
    }
    void TearDown() override {
        fc::clear_draft();
        AccountFixture::TearDown();
    }
    std::string add(AttachmentRole role, std::string name, std::string mime, std::string data) {
        auto added = fc::with_draft([&](fc::FeedbackDraft& d) {
            return fc::add_to_draft(d, role, name, mime, std::move(data), std::nullopt, false);
        });
        EXPECT_TRUE(added) << added.error();
        return added ? added->id : std::string();
    }
    std::vector<std::string> draft_names() {
        std::vector<std::string> names;
        for (const auto& info : fc::draft_infos()) names.push_back(info.name);
        return names;
    }
    static std::vector<std::string> names_of(const std::vector<RecordedPart>& parts) {
        std::vector<std::string> names;
        for (const auto& p : parts) names.push_back(p.name);
        return names;
    }
};

TEST_F(FeedbackReportTest, SendsTextDiagnosticsAndTheDraftInOrderThenEmptiesTheDraft) {
    sign_in(k_report_token);
    add(AttachmentRole::screenshot, "one.png", "image/png", "PNG1");
    add(AttachmentRole::voice, "note.ogg", "audio/ogg", "OGG");
    add(AttachmentRole::screenshot, "two.png", "image/png", "PNG2");
    vesk_test::LogCapture log;
    const Json diagnostics = {{"app_version", "1.10.18"}, {"os", "windows"},       {"arch", "x86_64"},
                              {"session_type", nullptr},  {"meeting_id", nullptr}, {"dictation_id", "d-1"},
                              {"log", "line one\nmailed " + k_email}};

    auto sent = vesk_lib::feedback::feedback_send(*state, "bug", "It froze.", diagnostics);

    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, Json::parse(R"({"id":"fb-0123456789abcdef"})"));
    const auto requests = service.requests("/feedback");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + k_report_token);
    EXPECT_EQ(names_of(r.parts),
              (std::vector<std::string>{"kind", "body", "context", "log", "attachment", "voice", "attachment"}));
    EXPECT_EQ(r.parts[0], (RecordedPart{"kind", "", "", "bug"}));
    EXPECT_EQ(r.parts[1], (RecordedPart{"body", "", "", "It froze."}));
    EXPECT_EQ(r.parts[2].data,
              R"({"app_version":"1.10.18","extra":{"arch":"x86_64","dictation_id":"d-1","meeting_id":"","os":"windows","session_type":""}})");
    EXPECT_EQ(r.parts[3].data.find(k_email), std::string::npos) << r.parts[3].data;
    EXPECT_TRUE(r.parts[3].data.starts_with("line one\n")) << r.parts[3].data;
    EXPECT_EQ(r.parts[4], (RecordedPart{"attachment", "one.png", "image/png", "PNG1"}));
    EXPECT_EQ(r.parts[5], (RecordedPart{"voice", "note.ogg", "audio/ogg", "OGG"}));
    EXPECT_EQ(r.parts[6], (RecordedPart{"attachment", "two.png", "image/png", "PNG2"}));
    EXPECT_TRUE(draft_names().empty());
    EXPECT_TRUE(log.contains("[vesk_lib::feedback][INFO] [feedback] report #fb-01234 sent (bug)"));
}

TEST_F(FeedbackReportTest, SendsContextAndLogOnlyAsTheDiagnosticsAllow) {
    sign_in(k_report_token);
    struct Case {
        const char* name;
        std::optional<Json> diagnostics;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"none", std::nullopt, {"kind", "body"}},
        {"empty log", Json{{"app_version", "1.10.18"}, {"log", ""}}, {"kind", "body", "context"}},
        {"not an object", Json::array({1, 2}), {"kind", "body", "context"}},
    };
    for (const auto& c : cases) {
        auto sent = vesk_lib::feedback::feedback_send(*state, "idea", "", c.diagnostics);
        ASSERT_TRUE(sent) << c.name << ": " << sent.error();
        EXPECT_EQ(names_of(service.requests("/feedback").back().parts), c.parts) << c.name;
    }
    EXPECT_EQ(service.requests("/feedback").back().parts[2].data,
              R"({"app_version":"","extra":{"arch":"","dictation_id":"","meeting_id":"","os":"","session_type":""}})");
}

TEST_F(FeedbackReportTest, SignedOutSendsNothingAndKeepsTheDraft) {
    add(AttachmentRole::file, "notes.txt", "text/plain", "n");
    auto sent = vesk_lib::feedback::feedback_send(*state, "bug", "b", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "auth-required");
    EXPECT_EQ(service.count("/feedback"), 0u);
    EXPECT_EQ(draft_names(), std::vector<std::string>{"notes.txt"});
}

TEST_F(FeedbackReportTest, AFailedSendPutsTheAttachmentsBack) {
    sign_in(k_report_token);
    add(AttachmentRole::voice, "note.ogg", "audio/ogg", "OGG");
    add(AttachmentRole::screenshot, "one.png", "image/png", "PNG");
    vesk_test::LogCapture log;
    struct Case {
        const char* name;
        Reply reply;
        std::string error_start;
    };
    const Case cases[] = {
        {"unavailable", Reply::json(503, "{}"), "http_503"},
        {"unauthorised", Reply::json(401, "{}"), "auth-required"},
        {"stored but not JSON", Reply{.status = 200, .body = "ok", .content_type = "text/plain"}, "decode: "},
        {"no answer", Reply::dropped(), "offline"},
    };
    for (const auto& c : cases) {
        // The client tries a dropped pooled connection once more on a fresh one.
        service.queue("/feedback", c.reply.drop ? 2 : 1, c.reply);
        auto sent = vesk_lib::feedback::feedback_send(*state, "bug", "b", std::nullopt);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_TRUE(sent.error().starts_with(c.error_start)) << c.name << ": " << sent.error();
        EXPECT_EQ(draft_names(), (std::vector<std::string>{"note.ogg", "one.png"})) << c.name;
    }
    EXPECT_EQ(log.matching("[feedback] send failed: ").size(), 1u);
}

TEST_F(FeedbackReportTest, AnAttachmentAddedDuringAFailedSendComesAfterTheRestoredOnes) {
    sign_in(k_report_token);
    add(AttachmentRole::screenshot, "one.png", "image/png", "PNG");
    add(AttachmentRole::voice, "note.ogg", "audio/ogg", "OGG");
    service.hold_answers();
    service.queue("/feedback", Reply::json(500, "{}"));
    auto send = std::async(std::launch::async,
                           [&] { return vesk_lib::feedback::feedback_send(*state, "bug", "b", std::nullopt); });
    ASSERT_TRUE(vesk_test::eventually([&] { return service.count("/feedback") == 1; }));
    EXPECT_TRUE(draft_names().empty());
    add(AttachmentRole::voice, "later.ogg", "audio/ogg", "OGG2");
    service.let_go();
    auto sent = send.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "http_500");
    EXPECT_EQ(draft_names(), (std::vector<std::string>{"one.png", "note.ogg", "later.ogg"}));
}

TEST_F(FeedbackReportTest, AnAttachmentWithoutAMediaTypeSendsNothingAndIsKept) {
    sign_in(k_report_token);
    add(AttachmentRole::screenshot, "odd.png", "image/p ng", "PNG");
    auto sent = vesk_lib::feedback::feedback_send(*state, "bug", "b", std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("builder error")) << sent.error();
    EXPECT_EQ(service.count("/feedback"), 0u);
    EXPECT_EQ(draft_names(), std::vector<std::string>{"odd.png"});
}

// A run with a signed-in session writes its log through the real logger;
// the report built from that log carries neither the token nor the e-mail.
TEST_F(FeedbackReportTest, AReportBuiltFromARealLogCarriesNoCredentialOrAddress) {
    sign_in(k_report_token, k_email);
    const auto log_dir = shell.paths.log_dir;
    std::filesystem::create_directories(log_dir);
    vesk_lib::log::init({log_dir, /*to_stdout=*/false});
    vesk_lib::log::info("vesk_lib::auth", "[auth] signed in as {}", email());
    vesk_lib::log::info("vesk_lib", "request headers: Authorization: Bearer {}", *token());
    vesk_lib::log::warn("vesk_lib::sync", "refresh with token={} failed for {}", *token(), email());
    vesk_lib::log::shutdown();

    const Json diagnostics = vesk_lib::feedback::feedback_diagnostics(app());
    ASSERT_TRUE(diagnostics["log"].is_string());
    EXPECT_NE(diagnostics["log"].get<std::string>().find("[auth] signed in as"), std::string::npos)
        << diagnostics["log"];
    auto sent = vesk_lib::feedback::feedback_send(*state, "bug", "b", diagnostics);
    ASSERT_TRUE(sent) << sent.error();

    const std::string shown = diagnostics.dump();
    const auto request = service.requests("/feedback").at(0);
    std::string carried;
    for (const auto& part : request.parts) carried += part.data + "\n";
    ASSERT_NE(request.part("log"), nullptr);
    for (const std::string& secret : {k_report_token, k_email, std::string("ann.lee"), std::string("c2lnbmF0dXJlLXZhbHVlLTQy")}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
        EXPECT_EQ(carried.find(secret), std::string::npos) << secret << " in " << carried;
    }
}

TEST_F(FeedbackReportTest, DiagnosticsKeepTheirOrderWithNullsAndAnEmptyLogWithoutAFile) {
    const Json diagnostics = vesk_lib::feedback::feedback_diagnostics(app());
    std::vector<std::string> keys;
    for (const auto& [key, value] : diagnostics.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "os", "arch", "session_type", "meeting_id",
                                              "dictation_id", "log"}));
    EXPECT_EQ(diagnostics["app_version"], "1.10.18");
    EXPECT_EQ(diagnostics["os"], "linux");
    EXPECT_EQ(diagnostics["arch"], "x86_64");
    EXPECT_TRUE(diagnostics["session_type"].is_null());
    EXPECT_TRUE(diagnostics["meeting_id"].is_null());
    EXPECT_TRUE(diagnostics["dictation_id"].is_null());
    EXPECT_EQ(diagnostics["log"], "");
}

TEST_F(FeedbackReportTest, TranscribesOneAttachmentAsTheVoiceNoteAndLeavesTheDraftAlone) {
    const std::string shot = add(AttachmentRole::screenshot, "shot.png", "image/png", "PNG");
    EXPECT_EQ(fc::feedback_transcribe(*state, "01UNKNOWN").error(), "not_found");
    EXPECT_EQ(fc::feedback_transcribe(*state, shot).error(), "auth-required");
    sign_in(k_report_token);

    for (const auto& [setting, sent] : {std::pair{"", "auto"}, std::pair{"pt", "pt"}}) {
        store("language", setting);
        service.queue("/transcribe", Reply::json(200, R"({"text":"  it froze \n"})"));
        auto text = fc::feedback_transcribe(*state, shot);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "it froze");
        const auto r = service.requests("/transcribe").back();
        EXPECT_EQ(r.header("Authorization"), "Bearer " + k_report_token);
        ASSERT_EQ(r.parts.size(), 2u);
        EXPECT_EQ(r.parts[0], (RecordedPart{"file", "voice-note.ogg", "image/png", "PNG"}));
        EXPECT_EQ(r.parts[1], (RecordedPart{"language", "", "", sent}));
    }
    EXPECT_EQ(fc::feedback_transcribe(*state, "01UNKNOWN").error(), "not_found");
    EXPECT_EQ(draft_names(), std::vector<std::string>{"shot.png"});
}

}  // namespace

namespace {

// Bytes the calling thread allocates while `work` runs.
template <class F>
std::size_t bytes_allocated_by(F&& work) {
    t_tally_bytes = 0;
    t_tally_armed = true;
    work();
    t_tally_armed = false;
    return t_tally_bytes;
}

// Not a repeating pattern, so a part cut or shifted anywhere shows.
std::string video_bytes(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

TEST_F(FeedbackReportTest, ALargeAttachmentGoesOutFromTheDraftWithoutACopy) {
    if (!VESK_ALLOCATION_TALLY) GTEST_SKIP() << "the sanitizers' allocator is not tallied";
    sign_in(k_report_token);
    constexpr std::size_t k_size = 24u << 20;
    const std::string video = video_bytes(k_size);
    add(AttachmentRole::screenshot, "one.png", "image/png", "PNG1");
    add(AttachmentRole::recording, "screen-recording.webm", "video/webm", video);
    add(AttachmentRole::voice, "note.ogg", "audio/ogg", "OGG");

    vesk_lib::Result<Json> sent = vesk_lib::fail(std::string());
    const std::size_t allocated =
        bytes_allocated_by([&] { sent = vesk_lib::feedback::feedback_send(*state, "bug", "Slow.", std::nullopt); });

    ASSERT_TRUE(sent) << sent.error();
    // The form, the request and the answer take far less than the one
    // video: none of it is a copy of the draft.
    EXPECT_LT(allocated, k_size / 4) << allocated;
    const auto requests = service.requests("/feedback");
    ASSERT_EQ(requests.size(), 1u);
    const auto& parts = requests[0].parts;
    ASSERT_EQ(names_of(parts), (std::vector<std::string>{"kind", "body", "attachment", "attachment", "voice"}));
    EXPECT_EQ(parts[2], (RecordedPart{"attachment", "one.png", "image/png", "PNG1"}));
    EXPECT_EQ(parts[3].filename, "screen-recording.webm");
    EXPECT_EQ(parts[3].content_type, "video/webm");
    EXPECT_TRUE(parts[3].data == video) << "sent " << parts[3].data.size() << " bytes of " << video.size();
    EXPECT_EQ(parts[4], (RecordedPart{"voice", "note.ogg", "audio/ogg", "OGG"}));
    EXPECT_TRUE(draft_names().empty());
}

// A redirect that keeps the method sends the body again: the attachments are
// read once more from their start.
TEST_F(FeedbackReportTest, ARedirectedSendCarriesTheAttachmentsAgainWhole) {
    sign_in(k_report_token);
    const std::string video = video_bytes(3u << 20);
    add(AttachmentRole::recording, "screen-recording.webm", "video/webm", video);
    add(AttachmentRole::screenshot, "one.png", "image/png", "PNG1");
    service.queue("/feedback", Reply::redirect("/feedback/moved", 307));
    service.set_default("/feedback/moved", Reply::json(200, R"({"id":"fb-moved"})"));

    auto sent = vesk_lib::feedback::feedback_send(*state, "bug", "Again.", std::nullopt);

    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, Json::parse(R"({"id":"fb-moved"})"));
    for (const std::string path : {"/feedback", "/feedback/moved"}) {
        const auto requests = service.requests(path);
        ASSERT_EQ(requests.size(), 1u) << path;
        const auto& parts = requests[0].parts;
        ASSERT_EQ(names_of(parts), (std::vector<std::string>{"kind", "body", "attachment", "attachment"})) << path;
        EXPECT_TRUE(parts[2].data == video) << path << ": " << parts[2].data.size() << " bytes";
        EXPECT_EQ(parts[3], (RecordedPart{"attachment", "one.png", "image/png", "PNG1"})) << path;
    }
    EXPECT_TRUE(draft_names().empty());
}

}  // namespace
