// The diagnostics uploader against the service double, over a queue kept in
// the test: what a pass sends, which answers drop the batch, and that a
// queue emptied while a request runs loses none of its later events.
#include "feedback/diagnostics_upload.h"

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "reporting/diagnostics_switch.h"
#include "support/account_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_lib;
using nlohmann::json;
using vesk_test::Reply;

// The event queue as the uploader sees it; each call takes the lock.
class TestQueue {
public:
    void add(const std::string& title) {
        std::lock_guard lock(m_mutex);
        m_events.push_back({{"title", title}, {"kind", "error"}});
    }
    // The numbering starts at e0 on each call, so a test that clears and refills gets the same
    // titles again.
    void add_many(int count) {
        for (int i = 0; i < count; ++i) add("e" + std::to_string(i));
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    std::vector<std::string> titles() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& e : m_events) out.push_back(e["title"]);
        return out;
    }
    // Both functions capture this, so the queue has to outlive the view and any pass that uses it.
    diagnostics::UploadQueue view() {
        return {
            .front =
                [this](std::size_t count) {
                    std::lock_guard lock(m_mutex);
                    // Copies without removing, so the events stay queued while the request runs.
                    // The smaller of the two numbers keeps the range inside the queue: asked for
                    // 20 with 3 queued, it gives 3.
                    return std::vector<json>(m_events.begin(),
                                             m_events.begin() + static_cast<long>(std::min(count, m_events.size())));
                },
            .drop_front =
                [this](const std::function<std::size_t(std::size_t)>& how_many) {
                    std::lock_guard lock(m_mutex);
                    // The count is decided and the events erased under one lock, so nothing can be
                    // added or cleared in between. The callback must not call back into this
                    // queue, whose mutex is not recursive, and must return no more than the size
                    // it is given.
                    const auto n = how_many(m_events.size());
                    m_events.erase(m_events.begin(), m_events.begin() + static_cast<long>(n));
                    return n;
                },
        };
    }

private:
    // Guards m_events, which the test's thread changes while a pass runs on another one.
    std::mutex m_mutex;
    std::vector<json> m_events;
};

// Replaces the real queue with a TestQueue, so that a test can see and change what the uploader
// works on. The switch is process-wide state and is reset on both sides of each test.
class DiagnosticsUpload : public vesk_test::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        diagnostics::reset_error_reports_for_tests();
        // Connects the switch to this queue: turning reports off clears it, which the tests with
        // reports(false) rely on.
        diagnostics::set_error_queue_discarder([this] { queue.clear(); });
        service.set_default("/diagnostics", Reply::json(200, "{}"));
        sign_in("tok-1");
        reports(true);
    }
    void TearDown() override {
        diagnostics::reset_error_reports_for_tests();
        AccountFixture::TearDown();
    }
    // Stores the user's choice and applies it, as saving the settings does.
    void reports(bool on) {
        store(config::k_key_error_reports, on ? "true" : "false");
        on_db([](db::Connection& c) { diagnostics::apply_error_reports_setting(c); });
    }
    // Runs one whole pass on the calling thread, so its effects can be checked as soon as it
    // returns.
    void pass() { diagnostics::upload_pass(app(), queue.view()); }

    TestQueue queue;
};

// The upper end is left out: numbered(20, 45) gives e20 to e44, 25 titles.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
    return out;
}

TEST_F(DiagnosticsUpload, SendsTheFirstTwentyAndDropsThemOnceTaken) {
    queue.add_many(45);
    vesk_test::LogCapture logs;
    pass();
    ASSERT_EQ(service.count("/diagnostics"), 1u);
    const auto sent = service.requests("/diagnostics").at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    const auto body = json::parse(sent.body);
    EXPECT_EQ(body["source"], "desktop");
    ASSERT_EQ(body["events"].size(), 20u);
    EXPECT_EQ(body["events"][19]["title"], "e19");
    // The JSON object sorts its keys, so "kind" comes before "title" although add() names the
    // title first, and "events" comes before "source".
    EXPECT_TRUE(sent.body.starts_with(R"({"events":[{"kind":"error","title":"e0"})")) << "members in order of their names";
    EXPECT_EQ(queue.titles(), numbered(20, 45));
    EXPECT_TRUE(logs.contains("[diagnostics] 20 event(s) sent (Some(200))"));

    // The second pass takes e20 to e39 from the 25 left, so five remain.
    pass();
    EXPECT_EQ(queue.titles(), numbered(40, 45));
}

TEST_F(DiagnosticsUpload, OnlyAnswersThatSendingAgainWouldNotChangeDropTheBatch) {
    struct Case {
        Reply reply;
        bool dropped;
        const char* line;
    };
    // The log says "sent" for each answer that ends the batch, even a refusal such as 400, and
    // "deferred" where it is kept for a later pass. None stands for no answer at all.
    const Case cases[] = {
        {Reply::json(204, ""), true, "[diagnostics] 3 event(s) sent (Some(204))"},
        {Reply::error(400, "bad"), true, "[diagnostics] 3 event(s) sent (Some(400))"},
        {Reply::error(413, "big"), true, "[diagnostics] 3 event(s) sent (Some(413))"},
        {Reply::error(422, "odd"), true, "[diagnostics] 3 event(s) sent (Some(422))"},
        {Reply::error(401, "who"), false, "[diagnostics] upload of 3 event(s) deferred (Some(401))"},
        {Reply::error(404, "where"), false, "[diagnostics] upload of 3 event(s) deferred (Some(404))"},
        {Reply::error(429, "slow"), false, "[diagnostics] upload of 3 event(s) deferred (Some(429))"},
        {Reply::error(500, "down"), false, "[diagnostics] upload of 3 event(s) deferred (Some(500))"},
        {Reply::dropped(), false, "[diagnostics] upload of 3 event(s) deferred (None)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Batches that were deferred are still queued from the case before, and would raise the
        // count of 3 in the expected line.
        queue.clear();
        queue.add_many(3);
        // A dropped connection is tried once more by the client.
        service.queue("/diagnostics", c.reply.drop ? 2 : 1, c.reply);
        vesk_test::LogCapture logs;
        pass();
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(queue.titles().empty(), c.dropped);
    }
}

TEST_F(DiagnosticsUpload, NothingIsSentWithReportsOffOrWithoutASession) {
    struct Case {
        const char* name;
        bool reports_on;
        std::optional<std::string> api_key;  // none: the session of SetUp
    };
    // Each case has one obstacle. The first keeps the valid session and turns reports off; the
    // others turn them on again and spoil only the key. The last uses the token from SetUp without
    // the provider tag.
    const Case cases[] = {
        {"reports off", false, std::nullopt},
        {"signed out", true, ""},
        {"the tag alone", true, std::string(auth::k_provider_tag)},
        {"no tag", true, "tok-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue.clear();
        queue.add_many(2);
        // Comes after the events are added, so that switching off has two of them to discard.
        reports(c.reports_on);
        if (c.api_key) {
            // Loads the stored session and changes only the key, so that nothing else in it can
            // explain why the pass sends nothing.
            auto cfg = auth::load_session_config(*state);
            cfg.api_key = *c.api_key;
            auto saved = auth::save_session_config(*state, cfg);
            ASSERT_TRUE(saved) << saved.error();
        }
        vesk_test::LogCapture logs;
        pass();
        // The count runs over all the cases, so a request from an earlier one would show here too.
        EXPECT_EQ(service.count("/diagnostics"), 0u);
        EXPECT_TRUE(logs.matching("[diagnostics]").empty()) << "a pass with nothing to do is silent";
        EXPECT_EQ(queue.titles().size(), c.reports_on ? 2u : 0u) << "switching off empties the queue";
    }
}

TEST_F(DiagnosticsUpload, EventsQueuedAfterReportsWentOffAndOnDuringARequestStay) {
    queue.add_many(3);
    service.hold_answers();
    auto running = std::async(std::launch::async, [this] { pass(); });
    // Once the request has arrived, the batch of three has been read, so the switch below is
    // certain to fall within the request.
    ASSERT_TRUE(vesk_test::eventually([&] { return service.count("/diagnostics") == 1; }));

    reports(false);
    reports(true);
    queue.add("new-1");
    queue.add("new-2");
    // The capture starts before the answer is released, so it cannot miss the line the pass logs
    // at its end.
    vesk_test::LogCapture logs;
    service.let_go();
    running.get();

    EXPECT_EQ(queue.titles(), (std::vector<std::string>{"new-1", "new-2"})) << "events that were never sent went";
    // Three events were sent, but the discard had already removed them, so the pass has none left
    // to drop and counts 0.
    EXPECT_TRUE(logs.contains("[diagnostics] 0 event(s) sent (Some(200))"));
}

}  // namespace
