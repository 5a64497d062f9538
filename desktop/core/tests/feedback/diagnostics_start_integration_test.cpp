// The diagnostics start-up and the uploader over the real event queue and
// its file: what init reads back and reports, what the passes send and
// remove, and that events queued after reports went off and on while a
// request ran survive its answer.
#include "feedback/diagnostics_start.h"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "feedback/diagnostics_queue.h"
#include "reporting/diagnostics_switch.h"
#include "slots/slots.h"
#include "support/account_fixture.h"
#include "support/command_reply.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_lib;
using diagnostics::QueueLock;
using nlohmann::json;
using Strings = std::vector<std::string>;
using vesk_test::Reply;

// Runs the real queue, its file in data() and the upload pass against a service double. The
// recorder slot, the switch, the queue, the locale and the command registry belong to the process
// and not to the fixture, so whatever SetUp puts there TearDown has to take out again.
class DiagnosticsStart : public vesk_test::AccountFixture {
protected:
    void SetUp() override {
        shell.builder.invoke_handler(lib::invoke_handler);
        diagnostics::register_error_reports_command();
        AccountFixture::SetUp();
        diagnostics::reset_error_reports_for_tests();
        diagnostics::install_queue_recorder();
        service.set_default("/diagnostics", Reply::json(200, "{}"));
        sign_in("tok-1");
        reports(true);
    }
    // The queue is emptied and the recorder slot cleared before the base goes down, so that events
    // of a later test do not reach a queue set up for this one.
    void TearDown() override {
        diagnostics::reset_queue_for_tests();
        slots::slots().record_diagnostics = nullptr;
        diagnostics::reset_error_reports_for_tests();
        diagnostics::set_error_report_locale("");
        AccountFixture::TearDown();
        lib::reset_command_registry_for_tests();
    }
    // The setting goes into the database as text and is then applied from there. The order
    // matters: apply_error_reports_setting gets only the connection, so it would work from the
    // previous choice if the store came second.
    void reports(bool on) {
        store(config::k_key_error_reports, on ? "true" : "false");
        on_db([](db::Connection& c) { diagnostics::apply_error_reports_setting(c); });
    }
    const std::filesystem::path& data() const { return shell.paths.data_dir; }
    // Titles without digits, so that no two of them merge.
    static void record(const std::string& title) { diagnostics::record_event("error", title, "here", "m", false, 1); }
    // Gives a two-letter title: 0 is "aa", 24 is "ay", 26 is "ba". The titles are distinct up to
    // 675, after which the first letter runs past 'z'.
    static std::string letters(int i) { return std::string(1, static_cast<char>('a' + i / 26)) + char('a' + i % 26); }

    static Strings queued_titles() {
        QueueLock lock;
        Strings out;
        for (const auto& e : lock.events()) out.push_back(e.title);
        return out;
    }
    // Flushes first, so that the file holds the queue as it is now. A failed flush is recorded as
    // a failure, but the reading goes on.
    Strings saved_titles() const {
        EXPECT_TRUE(diagnostics::flush_queue());
        Strings out;
        for (const auto& e : json::parse(vesk_test::read_file(data() / "diagnostics.json"))) out.push_back(e["title"]);
        return out;
    }
    // Takes the zero-based number of the request. A request that has not arrived gives an empty
    // list, so the caller's comparison fails instead of reading past the end.
    Strings sent_titles(std::size_t request) const {
        Strings out;
        const auto sent = service.requests("/diagnostics");
        if (request >= sent.size()) return out;
        const auto body = json::parse(sent[request].body);
        for (const auto& e : body["events"]) out.push_back(e["title"]);
        return out;
    }
};

TEST_F(DiagnosticsStart, InitReadsTheSavedQueueReportsTheLeftMarkerAndUploadsEveryMinute) {
    diagnostics::Event earlier{.kind = "audio", .title = "from the last run", .first_at = 7, .last_at = 7};
    vesk_test::write_file(data() / "diagnostics.json", "[" + diagnostics::event_to_file_json(earlier) + "]");
    vesk_test::write_file(data() / "running.marker", "1.10.17 started 5");

    // The returned thread runs passes until it is stopped, so the test has to stop and join it
    // before the fixture is torn down.
    auto uploader = diagnostics::init(app(), data());

    // The clock has not been advanced yet, so this request shows that the first pass does not wait
    // for the minute.
    ASSERT_TRUE(vesk_test::eventually([&] { return service.count("/diagnostics") == 1; }));
    const auto first = service.requests("/diagnostics")[0];
    EXPECT_EQ(first.header("Authorization"), "Bearer tok-1");
    const auto body = json::parse(first.body);
    ASSERT_EQ(body["events"].size(), 2u) << body.dump();
    EXPECT_EQ(body["events"][0]["title"], "from the last run") << "the saved queue comes first";
    EXPECT_EQ(body["events"][1]["kind"], "unclean_exit");
    EXPECT_EQ(body["events"][1]["message"], "previous run: 1.10.17 started 5");
    EXPECT_THAT(vesk_test::read_file(data() / "running.marker"), ::testing::EndsWith(" started 1700000000000"));
    // The request is counted on arrival, while the batch leaves the queue only after the answer,
    // so this has to be waited for.
    ASSERT_TRUE(vesk_test::eventually([&] { return saved_titles().empty(); })) << "what the service took is gone";

    record("after the start");
    const auto id = uploader.get_id();
    // The clock may move only once the uploader sleeps, or the advance could come before the sleep
    // it is meant to end.
    ASSERT_TRUE(vesk_test::eventually([&] { return clock->asleep(id); }));
    const auto sleeps = clock->sleeps_started_by(id);
    clock->advance(std::chrono::seconds(59));
    // A further sleep proves that the thread woke after 59 seconds, found nothing due and lay down
    // again. Without this wait the count below could be 1 just because the thread had not run yet.
    ASSERT_TRUE(vesk_test::eventually([&] { return clock->sleeps_started_by(id) > sleeps && clock->asleep(id); }));
    EXPECT_EQ(service.count("/diagnostics"), 1u) << "not before the minute is up";
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(vesk_test::eventually([&] { return service.count("/diagnostics") == 2; }));
    EXPECT_EQ(sent_titles(1), Strings{"after the start"});

    // The stop is seen between two steps of the sleep, which only the
    // manual clock moves on.
    uploader.request_stop();
    // join() blocks until the thread ends, and the thread needs the clock to move, so the join
    // runs elsewhere while this thread advances a second at a time.
    auto joined = std::async(std::launch::async, [&] { uploader.join(); });
    while (joined.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        clock->advance(std::chrono::seconds(1));
}

TEST_F(DiagnosticsStart, APassSendsTwentyAndRemovesOnlyThoseFromTheQueueAndItsFile) {
    {
        // Loading by hand in place of init ties the queue to the test's directory without starting
        // a thread, so passes run only where the test calls them. The block releases the lock
        // before events are recorded.
        QueueLock lock;
        diagnostics::load_queue(lock, data());
    }
    Strings all;
    for (int i = 0; i < 25; ++i) {
        all.push_back(letters(i));
        record(all.back());
    }
    // Of "aa" to "ay" this pass takes "aa" to "at", which leaves the five from "au" to "ay".
    diagnostics::upload_pass(app(), diagnostics::upload_queue());
    EXPECT_EQ(sent_titles(0), Strings(all.begin(), all.begin() + 20));
    const Strings rest(all.begin() + 20, all.end());
    EXPECT_EQ(queued_titles(), rest);
    EXPECT_EQ(saved_titles(), rest);

    service.set_default("/diagnostics", Reply::json(500, "{}"));
    diagnostics::upload_pass(app(), diagnostics::upload_queue());
    EXPECT_EQ(saved_titles(), rest) << "a refused batch stays";
}

TEST_F(DiagnosticsStart, EventsQueuedAfterReportsWentOffAndOnDuringARequestStay) {
    {
        QueueLock lock;
        diagnostics::load_queue(lock, data());
    }
    for (const char* title : {"old-a", "old-b", "old-c"}) record(title);
    // Holding the answer stops the pass between reading its batch and removing it, the gap in
    // which the queue changes below.
    service.hold_answers();
    auto running =
        std::async(std::launch::async, [this] { diagnostics::upload_pass(app(), diagnostics::upload_queue()); });
    ASSERT_TRUE(vesk_test::eventually([&] { return service.count("/diagnostics") == 1; }));

    reports(false);
    EXPECT_EQ(saved_titles(), Strings{}) << "switching off empties the file at once";
    reports(true);
    // The new events now stand at the front, where the old ones stood. Removing the three that
    // were sent by count alone would take both of them.
    record("new-a");
    record("new-b");
    service.let_go();
    // The pass has to be over before the checks, because it touches the queue once more after the
    // answer.
    running.get();

    EXPECT_EQ(queued_titles(), (Strings{"new-a", "new-b"})) << "events that were never sent went";
    EXPECT_EQ(saved_titles(), (Strings{"new-a", "new-b"}));
}

TEST_F(DiagnosticsStart, TheCommandKeepsTheFrontEndsLocaleAndAnswersTheSwitch) {
    {
        QueueLock lock;
        diagnostics::load_queue(lock, data());
    }
    // Reads the locale from the newest event, so each call needs a title of its own that adds an
    // event at the back.
    const auto locale_of_new_event = [&](const std::string& title) {
        record(title);
        QueueLock lock;
        return lock.events().back().context["extra"]["locale"].get<std::string>();
    };
    const auto answer =
        vesk_test::call_command(shell, "error_reports", {{"locale", "de-DE-x-ab\u00e9cdefghijklmnopqrst"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, true);
    EXPECT_EQ(locale_of_new_event("first"), "de-DE-x-ab\u00e9cdefghijk") << "its first 20 characters";

    reports(false);
    const auto bare = vesk_test::call_command(shell, "error_reports");
    EXPECT_EQ(bare.value, false);
    reports(true);
    EXPECT_EQ(locale_of_new_event("second"), "de-DE-x-ab\u00e9cdefghijk") << "a call without one changes nothing";
}

}  // namespace
