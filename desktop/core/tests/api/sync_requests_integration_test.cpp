// The history sync's requests against the service double: the busy window,
// the attempts and their waits, Retry-After, failure texts and the id of a
// deleted row as one path segment.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/sync_requests.h"
#include "api_fixture.h"
#include "slots/slots.h"

namespace {

using namespace vesk_lib;
using namespace vesk_lib::api::sync;
using vesk_test::Reply;

// The busy window lives outside the fixture, behind busy_until_ms(), so it outlasts a single test.
// It is cleared on both sides of each one: a window left open would keep the next test's first
// pull from being sent.
class SyncRequests : public vesk_test::ApiTest {
public:
    void SetUp() override {
        ApiTest::SetUp();
        busy_until_ms().store(0);
    }
    void TearDown() override {
        busy_until_ms().store(0);
        ApiTest::TearDown();
    }
    Result<config::ListResponse> pull() { return pull_page(client, "tok", 0); }
    // A running total for the whole test, not per case, so the looping tests take the count
    // beforehand and compare with that.
    std::size_t pulls() { return service.count("/transcripts"); }
    std::int64_t total_wait_ms() {
        std::int64_t sum = 0;
        for (auto d : clock->sleeps()) sum += d.count();
        return sum;
    }
};

TEST_F(SyncRequests, AnOpenBusyWindowSendsNothingAndRoundsUp) {
    struct Case {
        std::int64_t ahead_ms;
        std::string text;  // empty: the request goes out
    // Leads in the middle of a second: this clock runs in real time, so the
    // window shrinks a little before the request looks at it.
    } const cases[] = {{500, "pull: server busy, next try in 1 s"},
                       {2500, "pull: server busy, next try in 3 s"},
                       {0, ""}};
    // A lead of 2500 ms may have shrunk to 2498 by the time the pull looks, which still rounds up
    // to 3 s. A lead of 0 puts the window's end at the present moment, which counts as over, so
    // that request goes out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead_ms);
        const std::size_t before = pulls();
        busy_until_ms().store(clock->now_ms() + c.ahead_ms);
        auto page = pull();
        if (c.text.empty()) {
            EXPECT_TRUE(page) << page.error();
            EXPECT_EQ(pulls(), before + 1);
        } else {
            EXPECT_EQ(page.error(), c.text);
            EXPECT_EQ(pulls(), before);
        }
    }
}

TEST_F(SyncRequests, A429OpensTheWindowItsRetryAfterAsks) {
    // Whole seconds are read with spaces and a plus sign allowed, then held between 1 and 300: "0"
    // becomes 1 and "86400" becomes 300. A missing header, a date, a negative number or a fraction
    // falls back to 30.
    struct Case {
        std::optional<std::string> retry_after;
        std::uint64_t seconds;
    } const cases[] = {{"0", 1},       {"45", 45},  {" +45 ", 45}, {"86400", 300},
                       {std::nullopt, 30}, {"Wed, 21 Oct 2015 07:28:00 GMT", 30}, {"-5", 30}, {"1.5", 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or("none"));
        // The case before left its own window open, and with that in place this pull would be held
        // back and never meet the queued 429.
        busy_until_ms().store(0);
        Reply busy = Reply::json(429, "{}");
        if (c.retry_after) busy.headers.emplace_back("Retry-After", *c.retry_after);
        service.queue("/transcripts", busy);
        const std::size_t before = pulls();
        const std::int64_t now = clock->now_ms();

        auto page = pull();

        EXPECT_EQ(page.error(), "pull 429: server busy, next try in " + std::to_string(c.seconds) + " s");
        EXPECT_EQ(pulls(), before + 1) << "a 429 is not repeated";
        // The clock moves on during the pull, so the end of the window is bracketed, not compared
        // exactly. For "45" it lies between 45000 ms after the start and 45000 ms after this
        // check.
        const std::int64_t until = busy_until_ms().load();
        EXPECT_GE(until, now + static_cast<std::int64_t>(c.seconds) * 1000);
        EXPECT_LE(until, clock->now_ms() + static_cast<std::int64_t>(c.seconds) * 1000);
    }
    // A 429 only records when to come back; the call itself does not wait.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(SyncRequests, PassingFailuresAreRepeatedTwiceWithGrowingWaits) {
    // Three replies cover the first attempt and both repeats. The waits of 500 and 1000 ms fall
    // between attempts, with none after the last, and the caller gets the failure text of the
    // final attempt.
    service.queue("/transcripts", 3, Reply{.status = 503, .body = "busy", .content_type = "text/plain"});
    EXPECT_EQ(pull().error(), "pull 503 Service Unavailable: busy");
    EXPECT_EQ(pulls(), 3u);
    EXPECT_EQ(clock->sleeps(), (std::vector<ms>{ms(500), ms(1000)}));

    // Only the first attempt finds a queued failure; the repeat gets the double's ordinary answer
    // and succeeds. The total therefore goes from 3 to 5.
    service.queue("/transcripts", Reply::json(503, "{}"));
    EXPECT_TRUE(pull());
    EXPECT_EQ(pulls(), 5u);
}

TEST_F(SyncRequests, OtherFailuresAreAnsweredAtOnce) {
    // Being 500 or above is not enough to earn a repeat, as 501 and 599 show. A status without a
    // standard reason phrase gets a placeholder in the text.
    struct Case {
        int status;
        std::string text;
    } const cases[] = {{501, "pull 501 Not Implemented: no"},
                       {404, "pull 404 Not Found: no"},
                       {400, "pull 400 Bad Request: no"},
                       {401, "pull 401 Unauthorized: no"},
                       {599, "pull 599 <unknown status code>: no"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::size_t before = pulls();
        service.queue("/transcripts", Reply{.status = c.status, .body = "no", .content_type = "text/plain"});
        EXPECT_EQ(pull().error(), c.text);
        EXPECT_EQ(pulls(), before + 1);
    }
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(SyncRequests, ARefusedConnectionIsNotRepeated) {
    // The address is taken from the environment no earlier than the pull, so changing it after
    // SetUp is enough to redirect the existing client.
    setenv("VESK_PLINOX_API_URL", closed_address().c_str(), 1);
    auto page = pull();
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().starts_with("pull transport: ")) << page.error();
    EXPECT_TRUE(clock->sleeps().empty());
}

// Every attempt is reported and diagnostics keeps what is worth a look: no
// answer, 400, 413, 415 and 500 and above; a request the busy window keeps
// back reports nothing.
TEST_F(SyncRequests, EachAttemptReachesDiagnostics) {
    std::vector<slots::RequestFailure> reports;
    // The slot is shared by the whole process and the replacement writes to a local vector, so the
    // old function must go back before this test returns. The loop uses EXPECT, which does not
    // return early, so the restoring line is reached.
    const auto previous = slots::slots().record_request_failure;
    slots::slots().record_request_failure = [&](const slots::RequestFailure& f) { reports.push_back(f); };
    using Statuses = std::vector<std::optional<std::uint16_t>>;
    // An expected nullopt is an attempt that got no HTTP status at all. Each case queues just as
    // many replies as it makes requests, so nothing is left over for the next one.
    struct Case {
        const char* what;
        std::vector<int> replies;
        Statuses reported;
        bool busy = false;
        bool refused = false;
    } const cases[] = {
        {"three passing failures", {503, 503, 503}, {503, 503, 503}},
        {"a failure, then a success", {502, 200}, {502}},
        {"a server fault, then a malformed request", {500, 400}, {500, 400}},
        {"an ordinary refusal", {401}, {}},
        {"a 429", {429}, {}},
        {"the busy window open", {}, {}, true},
        {"a refused connection", {}, {std::nullopt}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        // This also closes the window opened by the 429 case, which would otherwise hold back
        // later requests.
        busy_until_ms().store(c.busy ? clock->now_ms() + 5'000 : 0);
        for (int status : c.replies) service.queue("/transcripts", Reply::json(status, "{}"));
        // Kept in a variable because the environment is set back before the reported URL is
        // compared with this address.
        const std::string base = c.refused ? closed_address() : service.base_url();
        setenv("VESK_PLINOX_API_URL", base.c_str(), 1);

        (void)pull();

        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
        Statuses statuses;
        for (const auto& r : reports) {
            statuses.push_back(r.status);
            EXPECT_EQ(r.label, "pull");
            EXPECT_EQ(r.url, base + "/transcripts?since=0&limit=200");
            EXPECT_TRUE(r.duration);
        }
        EXPECT_EQ(statuses, c.reported);
    }
    slots::slots().record_request_failure = previous;
}

TEST_F(SyncRequests, ADeleteIsDoneWhenTheServiceNoLongerHoldsTheRow) {
    const config::SnippetRow row{.id = "gone-1", .text = "", .source = "app", .updated_at = 7, .deleted_at = 9};
    service.queue("/transcripts/gone-1", Reply::json(404, "{}"));
    // With deleted_at set the push becomes a delete, and a 404 means there is nothing left to
    // remove. The answer is then the very row that was passed in.
    EXPECT_EQ(push_row(client, "tok", row), row);
    EXPECT_EQ(service.count("/transcripts/gone-1"), 1u);

    // An empty success is no DeleteResponse.
    service.queue("/transcripts/gone-1", Reply{.status = 204});
    EXPECT_EQ(push_row(client, "tok", row).error(), "decode: error decoding response body");
}

TEST_F(SyncRequests, AServerIdStaysOnePathSegment) {
    // Each id would change the request if pasted in raw: a slash or dots alter the path, a
    // question mark or hash ends it, and a bare percent sign would be read as the start of an
    // escape.
    const std::string ids[] = {"a/b", "../../account", "x?since=9", "frag#1", "50%", "two words", "..", "."};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const std::size_t before = service.all_requests().size();
        const config::SnippetRow row{.id = id, .source = "app", .deleted_at = 1};
        auto deleted = push_row(client, "tok", row);
        ASSERT_TRUE(deleted) << deleted.error();
        const auto all = service.all_requests();
        ASSERT_EQ(all.size(), before + 1);
        const auto& sent = all.back();
        EXPECT_EQ(sent.method, "DELETE");
        // Decoded, the path is the prefix and the id whole: nothing was split off or resolved.
        EXPECT_EQ(sent.path, "/transcripts/" + id);
        EXPECT_EQ(sent.target, "/transcripts/" + encode_path_segment(id));
        // The search starts after the 13 characters of the prefix, whose own slashes are expected.
        // Any of these three characters further on would mean the id had broken out of its
        // segment.
        EXPECT_EQ(sent.target.find_first_of("?#/", std::string("/transcripts/").size()), std::string::npos);
        EXPECT_EQ(deleted->id, id);
    }
}

}  // namespace
