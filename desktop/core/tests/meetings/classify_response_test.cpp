/*
 * Checks how the answer to an upload, or the lack of one, becomes an UploadOutcome, and which of
 * these also reach the failure hook in the slots. The fixture hooks a lambda into
 * record_request_failure that collects the reports in a vector, so a test can compare the returned
 * outcome and the side effect of the same call. One test walks a table of HTTP statuses, the other
 * passes transport errors as std::unexpected.
 */
#include "meetings/upload_journal.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slots/slots.h"

namespace {

namespace uploader = vesk_lib::meetings::uploader;
namespace slots = vesk_lib::slots;
using uploader::UploadOutcome;
using vesk_lib::api::HttpError;
using vesk_lib::api::Response;

class ClassifyResponse : public ::testing::Test {
protected:
    void SetUp() override {
        slots::slots().record_request_failure = [this](const slots::RequestFailure& f) { reports.push_back(f); };
    }
    // The lambda holds a pointer to this fixture, so it has to leave the slot before the fixture
    // and its vector are destroyed.
    void TearDown() override { slots::slots().record_request_failure = nullptr; }

    std::vector<slots::RequestFailure> reports;
};

struct StatusCase {
    long status;
    std::optional<std::string> retry_after;
    UploadOutcome expected;
    bool reaches_diagnostics;
};

// Outcome and report are separate decisions: 403 and 500 both become Failed, yet only 500 is
// reported. Retry-After counts for 429 alone, so 503 with "30" is still Failed{503}, and a date in
// that header gives RetryLater without a number of seconds.
TEST_F(ClassifyResponse, MapsEveryStatusAndReportsOnlyTheFaultsWorthALook) {
    const std::vector<StatusCase> cases = {
        {200, {}, {UploadOutcome::Ok{}}, false},
        {204, {}, {UploadOutcome::Ok{}}, false},
        {299, {}, {UploadOutcome::Ok{}}, false},
        {429, {}, {UploadOutcome::RetryLater{}}, false},
        {429, "30", {UploadOutcome::RetryLater{30}}, false},
        {429, "Wed, 21 Oct 2026 07:28:00 GMT", {UploadOutcome::RetryLater{}}, false},
        {400, {}, {UploadOutcome::Rejected{}}, true},
        {413, {}, {UploadOutcome::Rejected{}}, true},
        {415, {}, {UploadOutcome::Rejected{}}, true},
        {409, {}, {UploadOutcome::Conflict{}}, false},
        {404, {}, {UploadOutcome::Gone{}}, false},
        {401, {}, {UploadOutcome::AuthRequired{}}, false},
        {101, {}, {UploadOutcome::Failed{101}}, false},
        {302, {}, {UploadOutcome::Failed{302}}, false},
        {403, {}, {UploadOutcome::Failed{403}}, false},
        {410, {}, {UploadOutcome::Failed{410}}, false},
        {430, {}, {UploadOutcome::Failed{430}}, false},
        {499, {}, {UploadOutcome::Failed{499}}, false},
        {500, {}, {UploadOutcome::Failed{500}}, true},
        {503, "30", {UploadOutcome::Failed{503}}, true},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.retry_after.value_or("-"));
        // The rows share one fixture; without this the 413 row would still find the report of the
        // 400 row and count two.
        reports.clear();
        Response answer;
        answer.status = c.status;
        answer.url = "https://meet.example/meetings/01ARZ3NDEKTSV4RRFFQ69G5FAV/chunks";
        answer.body = "never read";
        if (c.retry_after) answer.headers.push_back({"Retry-After", *c.retry_after});
        EXPECT_EQ(uploader::classify_response(answer), c.expected);
        ASSERT_EQ(reports.size(), c.reaches_diagnostics ? 1u : 0u);
        if (c.reaches_diagnostics) {
            EXPECT_EQ(reports[0].label, "meetings");
            EXPECT_EQ(reports[0].url, answer.url);
            EXPECT_EQ(reports[0].status, static_cast<std::uint16_t>(c.status));
            EXPECT_FALSE(reports[0].duration.has_value());
        }
    }
}

TEST_F(ClassifyResponse, ARequestWithoutAnAnswerFailsAndIsReported) {
    HttpError no_answer{.kind = HttpError::Kind::Connect, .url = "https://meet.example/meetings", .cause = "refused"};
    // This error arrives after a status was received. The 502 must show up in the report, while
    // the outcome stays a Failed without a status.
    HttpError cut_body{.kind = HttpError::Kind::Body, .url = "", .cause = "reset", .status = 502};
    EXPECT_EQ(uploader::classify_response(std::unexpected(no_answer)), UploadOutcome{UploadOutcome::Failed{}});
    EXPECT_EQ(uploader::classify_response(std::unexpected(cut_body)), UploadOutcome{UploadOutcome::Failed{}});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].url, "https://meet.example/meetings");
    EXPECT_FALSE(reports[0].status.has_value());
    EXPECT_EQ(reports[1].status, std::optional<std::uint16_t>(502));
}

}  // namespace
