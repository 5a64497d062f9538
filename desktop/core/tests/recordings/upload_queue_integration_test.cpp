// The recordings upload queue against the service double: one pass at a time
// on the test's thread, and the whole task on its own thread driven by the
// manual clock.
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recordings_fixture.h"
#include "support/log_capture.h"
#include "support/service_double.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vesk_test::Reply;

namespace {

// Follows a take from its database row to the HTTP request and back to what the answer does to the
// row. The first group queues takes, runs passes directly and compares the summary, the requests
// received, the rows left and the captured log. The second group runs the whole task on another
// thread and steps it from sleep to sleep with the manual clock. Both share one starting state:
// sharing is on, the notice is acknowledged and the session matches this token. A test then takes
// away the condition it is about.
const std::string k_upload_token = "tok-alice";

class RecordingUploads : public vesk_test::RecordingsTest {
public:
    void SetUp() override {
        RecordingsTest::SetUp();
        // A direct pass gets the URL through its context, but run_upload_queue takes no URL
        // argument, so the variable has to be set before a task starts.
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
        set_share(true);
        ack_notice();
        sign_in(k_upload_token);
    }
    void TearDown() override {
        unsetenv("VESK_PLINOX_API_URL");
        RecordingsTest::TearDown();
    }

    // Without a dir the pass works only on rows already queued; with one it also backfills from
    // that folder. The final 0ms is the pause between requests, since a pass on the test's own
    // thread has nobody to advance the manual clock.
    recordings::PassContext context(std::optional<std::filesystem::path> dir = std::nullopt) {
        return {recordings::base_metadata("1.10.18"), service.base_url(), k_upload_token, std::move(dir), 0ms};
    }
    recordings::PassSummary pass(std::optional<std::filesystem::path> dir = std::nullopt) {
        return recordings::run_upload_pass(*state, context(std::move(dir)));
    }
    // A queued take with a file on disk.
    std::string queued(const std::string& name, const std::string& kind, const std::string& item,
                       std::optional<std::string> hint = std::nullopt) {
        // The content carries the file name, so a test can tell from the uploaded bytes which take
        // arrived.
        auto path = put_take(name, "bytes of " + name).string();
        enqueue(path, kind, item, std::move(hint), R"({"reason":"x"})");
        return path;
    }
    // Counts every upload since the double was created, so tests that loop over cases compare
    // against a count taken beforehand.
    std::size_t uploads() const { return service.count("/recordings"); }

    vesk_test::ServiceDouble service;
};

}  // namespace

TEST_F(RecordingUploads, APassSendsEveryDueTakeAsAMultipartFormAndEndsWhenNoneIsDue) {
    // The backfill take is queued first on purpose, so that its arrival last shows the kind
    // outranking the queue order. The test creates no history entries for these ids, and the takes
    // are still sent: an unknown id does not void a take, unlike a deleted entry.
    const auto backfill = queued("rec-1.ogg", "backfill", "rec-1", std::string("HINT-ID"));
    const auto failed = queued("rec-2.ogg", "failed", "01HFAILED");
    const auto snippet = queued("rec-3.ogg", "snippet", "01HSNIPPET");

    auto summary = pass();
    EXPECT_EQ(summary.sent, 3u);
    EXPECT_EQ(summary.dropped, 0u);
    EXPECT_EQ(summary.stopped, std::nullopt);
    EXPECT_TRUE(queue_rows().empty());
    EXPECT_TRUE(std::filesystem::exists(backfill)) << "an upload never deletes the take";

    auto sent = service.requests("/recordings");
    ASSERT_EQ(sent.size(), 3u);
    // Backfill rows wait for every other kind; the rest go in the order queued.
    EXPECT_EQ(sent[0].part("kind")->data, "failed");
    EXPECT_EQ(sent[1].part("kind")->data, "snippet");
    EXPECT_EQ(sent[2].part("kind")->data, "backfill");
    const auto& r = sent[2];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + k_upload_token);
    EXPECT_THAT(r.part_names(), ElementsAre("file", "kind", "id", "meta"));
    // The form uses a fixed file name, not the rec-1.ogg on disk.
    EXPECT_EQ(r.part("file")->filename, "take.ogg");
    EXPECT_EQ(r.part("file")->content_type, "audio/ogg");
    EXPECT_EQ(r.part("file")->data, "bytes of rec-1.ogg");
    EXPECT_EQ(r.part("id")->data, "rec-1");
    EXPECT_EQ(r.part("meta")->data, R"({"reason":"x"})");
}

// Pins the retry rule. A backed-off row waits 30 s doubled for each earlier failure, at most an
// hour: 6 earlier failures give 30 s x 64 = 1,920 s, while 7 would give 3,840 s and are cut to
// 3,600 s. The failure that brings the count to 30 drops the row instead, and then even a 500 does
// not stop the pass. Refusals drop the row whatever its count.
TEST_F(RecordingUploads, EachAnswerLeavesTheRowAsItCalls) {
    struct Case {
        const char* name;
        Reply reply;
        std::int64_t attempts;      // before the request
        bool kept;                  // the row is still queued
        // A value of -1 marks a kept row that must not change at all; rows that are dropped do not
        // use this field.
        std::int64_t wait_ms;       // next_try - now when kept and backed off
        std::optional<std::string> stopped;
        std::uint32_t sent, dropped;
        std::string log;            // a line the answer writes
    };
    const Case cases[] = {
        {"2xx", Reply::json(201, "{}"), 0, false, 0, std::nullopt, 1, 0, ""},
        {"400 is refused", Reply::json(400, "{}"), 3, false, 0, std::nullopt, 0, 1,
         "[recordings] failed item refused (Ok(400)), dropped"},
        {"413 is refused", Reply::json(413, "{}"), 0, false, 0, std::nullopt, 0, 1, "refused (Ok(413))"},
        {"415 is refused", Reply::json(415, "{}"), 0, false, 0, std::nullopt, 0, 1, "refused (Ok(415))"},
        {"401 leaves the row alone", Reply::json(401, "{}"), 2, true, -1, "signed_out", 0, 0, ""},
        {"first 500 waits 30 s and ends the pass", Reply::json(500, "{}"), 0, true, 30'000, "backoff", 0, 0,
         "[recordings] backing off (Ok(500))"},
        {"429 is a server error", Reply::json(429, "{}"), 1, true, 60'000, "backoff", 0, 0, "backing off (Ok(429))"},
        {"402", Reply::json(402, "{}"), 0, true, 30'000, "backoff", 0, 0, "backing off (Ok(402))"},
        {"7th earlier failure", Reply::json(503, "{}"), 6, true, 1'920'000, "backoff", 0, 0, ""},
        {"8th earlier failure is capped at an hour", Reply::json(503, "{}"), 7, true, 3'600'000, "backoff", 0, 0, ""},
        {"404 backs off and the pass goes on", Reply::json(404, "{}"), 0, true, 30'000, std::nullopt, 0, 0, ""},
        {"30th failure gives up", Reply::json(500, "{}"), 29, false, 0, std::nullopt, 0, 1,
         "[recordings] failed item given up after 30 attempts"},
        {"30th failure on a 404 gives up too", Reply::json(404, "{}"), 29, false, 0, std::nullopt, 0, 1,
         "given up after 30 attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a queue of exactly one row: the UPDATE below has no WHERE clause, and
        // the later checks read rows[0].
        sql("DELETE FROM recording_uploads");
        const auto path = queued("rec-7.ogg", "failed", "01HITEM");
        sql("UPDATE recording_uploads SET attempts = " + std::to_string(c.attempts));
        service.queue("/recordings", c.reply);
        vesk_test::LogCapture logs;

        const auto before = uploads();
        auto summary = pass();
        // Exactly one request, also after a 404: the new next_try lies in the future, so the same
        // pass does not pick the row again.
        EXPECT_EQ(uploads(), before + 1);
        EXPECT_EQ(summary.stopped, c.stopped);
        EXPECT_EQ(summary.sent, c.sent);
        EXPECT_EQ(summary.dropped, c.dropped);
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
        }

        auto rows = queue_rows();
        ASSERT_EQ(rows.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        if (c.wait_ms < 0) {
            EXPECT_EQ(rows[0].attempts, c.attempts);
            EXPECT_EQ(rows[0].next_try, 0);
        } else {
            EXPECT_EQ(rows[0].attempts, c.attempts + 1);
            // An exact comparison works because the manual clock does not move during the pass.
            EXPECT_EQ(rows[0].next_try, clock->now_ms() + c.wait_ms);
        }
    }
}

TEST_F(RecordingUploads, NoAnswerAtAllBacksOffAndEndsThePass) {
    queued("rec-1.ogg", "failed", "01HA");
    queued("rec-2.ogg", "failed", "01HB");
    auto closed = std::make_unique<vesk_test::ServiceDouble>();
    auto ctx = context();
    ctx.base_url = closed->base_url();
    // Destroying the double leaves an address where nothing answers; its URL had to be copied into
    // the context first.
    closed.reset();
    vesk_test::LogCapture logs;
    auto summary = recordings::run_upload_pass(*state, ctx);
    EXPECT_EQ(summary.stopped, "backoff");
    // Only the start of the error is pinned, as the rest depends on how the connection fails.
    EXPECT_TRUE(logs.contains("[recordings] backing off (Err(\"upload: ")) << ::testing::PrintToString(logs.lines());
    auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].attempts, 1);
    EXPECT_EQ(rows[0].next_try, clock->now_ms() + 30'000);
    EXPECT_EQ(rows[1].attempts, 0) << "the other rows wait for the next pass";
}

TEST_F(RecordingUploads, A404BacksOffOnlyItsRowAndTheNextOneIsSent) {
    queued("rec-1.ogg", "failed", "01HA");
    queued("rec-2.ogg", "failed", "01HB");
    // Only the first request gets this reply; the second falls back to the double's default, a
    // success.
    service.queue("/recordings", Reply::json(404, "{}"));
    auto summary = pass();
    EXPECT_EQ(summary.sent, 1u);
    EXPECT_EQ(summary.stopped, std::nullopt);
    auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].item_id, "01HA");
    EXPECT_EQ(rows[0].attempts, 1);
    EXPECT_EQ(uploads(), 2u);
}

TEST_F(RecordingUploads, ATakeWhoseEntryIsGoneIsDroppedWithoutARequest) {
    const auto deleted = history_row(vesk_test::k_start_ms);
    const auto deleted_id = server_id(deleted);
    // The entry stays in the table and is only marked as deleted; it is this mark that voids a
    // take, not a missing entry.
    sql("UPDATE history SET deleted_at = 1 WHERE id = " + std::to_string(deleted));
    const auto live_id = server_id(history_row(vesk_test::k_start_ms + 1));

    queued("rec-1.ogg", "snippet", deleted_id);                      // its entry was deleted
    queued("rec-2.ogg", "backfill", "rec-2", deleted_id);            // matched to a deleted entry
    // The entry is live, so the missing file is the only reason left to drop this row.
    enqueue((folder() / "rec-3.ogg").string(), "snippet", live_id);  // the file is gone
    queued("rec-4.ogg", "failed", deleted_id);                       // only snippets go by item id

    auto summary = pass();
    EXPECT_EQ(summary.dropped, 3u);
    EXPECT_EQ(summary.sent, 1u);
    auto sent = service.requests("/recordings");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].part("file")->data, "bytes of rec-4.ogg");
    EXPECT_TRUE(queue_rows().empty());
}

TEST_F(RecordingUploads, NothingIsSentUntilTheNoticeIsAcknowledgedOrWhileSharingIsOff) {
    // Takes back the acknowledgement from SetUp, so sharing is on and only the notice holds the
    // pass up.
    sql("DELETE FROM config WHERE key = 'recordings_notice_seen'");
    // This file is only on disk; a row for it would mean that the backfill had run.
    put_take_at(vesk_test::k_start_ms);
    queued("rec-9.ogg", "failed", "01HF");

    auto summary = pass(folder());
    EXPECT_EQ(summary.stopped, "off");
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(queue_rows().size(), 1u) << "the backfill waits for the acknowledgement too";

    ack_notice();
    set_share(false);
    EXPECT_EQ(pass(folder()).stopped, "off");
    EXPECT_EQ(uploads(), 0u);

    set_share(true);
    vesk_test::LogCapture logs;
    summary = pass(folder());
    EXPECT_EQ(summary.stopped, std::nullopt);
    // The file found on disk and the take queued before; its file counts as
    // queued by the backfill too, though its row stays the one it had.
    EXPECT_EQ(summary.sent, 2u);
    EXPECT_TRUE(logs.contains("[recordings] backfill queued 2 file(s)"));
    auto sent = service.requests("/recordings");
    ASSERT_EQ(sent.size(), 2u);
    // The take queued earlier keeps its kind, so it still goes ahead of the backfilled one.
    EXPECT_EQ(sent[0].part("kind")->data, "failed");
    EXPECT_EQ(sent[1].part("kind")->data, "backfill");
}

TEST_F(RecordingUploads, TheBackfillRunsOncePerDatabase) {
    put_take_at(vesk_test::k_start_ms);
    vesk_test::LogCapture logs;
    EXPECT_EQ(pass(folder()).sent, 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key = 'recordings_backfill_done' AND value = 'true'"), 1);

    // A new file after the mark is set: the second pass must not look at the folder again, so it
    // stays unsent.
    put_take_at(vesk_test::k_start_ms + 1);
    EXPECT_EQ(pass(folder()).sent, 0u);
    // The capture spans both passes, so a single line shows that the second did not even run an
    // empty backfill.
    EXPECT_EQ(logs.matching("[recordings] backfill queued").size(), 1u);

    // Also an empty or missing folder marks it done.
    sql("DELETE FROM config WHERE key = 'recordings_backfill_done'");
    pass(folder() / "missing");
    EXPECT_TRUE(logs.contains("[recordings] backfill queued 0 file(s)"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key = 'recordings_backfill_done'"), 1);
}

TEST_F(RecordingUploads, AnotherSessionOrNoneStopsThePassBeforeTheNextRow) {
    queued("rec-1.ogg", "failed", "01HA");
    // The context still holds the first token. The pass compares it with the current session, so
    // takes do not go out under a token that is no longer signed in. The row stays queued.
    sign_in("tok-bob");
    EXPECT_EQ(pass().stopped, "signed_out");
    sign_out();
    EXPECT_EQ(pass().stopped, "signed_out");
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(queue_rows().size(), 1u);
}

TEST_F(RecordingUploads, AQueueThatCannotBeReadEndsThePass) {
    sql("DROP TABLE recording_uploads");
    vesk_test::LogCapture logs;
    EXPECT_EQ(pass().stopped, "queue");
    EXPECT_TRUE(logs.contains("[recordings] queue read failed: next upload: "));
}

// A row that cannot be deleted or postponed stays due, and a pass that carried on would pick it
// again forever. Hence the stop reason queue, even after a success or a 404, which otherwise let
// the pass go on. In the second case the file is missing, so the failed delete comes without any
// request.
TEST_F(RecordingUploads, AStoreThatCannotMarkARowEndsThePassInsteadOfRepeatingIt) {
    struct Case {
        const char* name;
        const char* trigger;  // the statement that fails
        Reply reply;
        bool file_on_disk;
        std::size_t requests;
        std::string log;
    };
    const Case cases[] = {
        {"done after a success", "DELETE", Reply::json(200, "{}"), true, 1,
         "[recordings] queue update failed: upload done: read-only"},
        {"done of a void row", "DELETE", Reply::json(200, "{}"), false, 0,
         "[recordings] queue update failed: upload done: read-only"},
        {"backoff after a 404", "UPDATE", Reply::json(404, "{}"), true, 1,
         "[recordings] queue update failed: upload later: read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger has to go first: one left by a DELETE case would abort the clearing of the
        // table.
        sql("DROP TRIGGER IF EXISTS stuck; DELETE FROM recording_uploads");
        if (c.file_on_disk) queued("rec-1.ogg", "failed", "01HA");
        else enqueue((folder() / "gone.ogg").string(), "failed", "01HA");
        sql(std::string("CREATE TRIGGER stuck BEFORE ") + c.trigger +
            " ON recording_uploads BEGIN SELECT RAISE(ABORT, 'read-only'); END");
        // The case without a file makes no request, and an unused reply would answer the next
        // case's upload instead.
        if (c.file_on_disk) service.queue("/recordings", c.reply);
        vesk_test::LogCapture logs;
        const auto before = uploads();

        // Run apart, so that a pass which keeps repeating the row fails the test instead of hanging it.
        std::stop_source stop;
        auto running = std::async(std::launch::async,
                                  [&] { return recordings::run_upload_pass(*state, context(), stop.get_token()); });
        if (running.wait_for(10s) != std::future_status::ready) {
            // The stop must come before get(), which would otherwise block for as long as the pass
            // keeps looping.
            stop.request_stop();
            ADD_FAILURE() << "the pass kept working on the same row";
        }
        auto summary = running.get();
        EXPECT_EQ(summary.stopped, "queue");
        EXPECT_EQ(uploads() - before, c.requests);
        EXPECT_EQ(logs.matching("[recordings] queue update failed: ").size(), 1u);
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
        EXPECT_EQ(queue_rows().size(), 1u);
    }
    sql("DROP TRIGGER stuck");
}

// ---- The task on its own thread ----

namespace {

// Steps the task in lockstep with the test: the clock is moved only once the task is known to be
// asleep, so checks made between two steps see a settled state.
class RecordingUploadTask : public RecordingUploads {
public:
    // The thread has to end before the base class takes down the state it works on.
    void TearDown() override {
        stop_task();
        RecordingUploads::TearDown();
    }
    // The flag is set only after run_upload_queue has returned, which is how stop_task knows that
    // the clock need not move any more.
    void start_task() {
        task = std::jthread([this](std::stop_token stop) {
            recordings::run_upload_queue(app(), stop);
            finished = true;
        });
    }
    // The task may be asleep on the manual clock, which moves only when told to, so a bare join
    // could wait forever. Time is pushed on in 1 s steps until the task has finished. Does nothing
    // if no task is running.
    void stop_task() {
        if (!task.joinable()) return;
        task.request_stop();
        while (!finished) {
            clock->advance(1s);
            std::this_thread::sleep_for(1ms);
        }
        task.join();
    }
    // Waits for the task's next sleep, then lets that much time pass.
    void pass_sleep(std::chrono::milliseconds d) {
        // The wait comes first, because time added before the sleep starts would not shorten it.
        clock->wait_for_sleep_number(sleeps_seen++);
        clock->advance(d);
    }
    // Waits until the task sleeps again, without moving the clock.
    void until_next_sleep() { clock->wait_for_sleep_number(sleeps_seen); }
    bool main_visible() {
        auto w = shell.desktop->window_model("main");
        return w && w->visible;
    }

    // Members are destroyed in reverse order, so finished would go before the thread that writes
    // it; TearDown therefore joins first.
    std::jthread task;
    std::atomic<bool> finished{false};
    // Number of the next sleep to wait for. Only pass_sleep moves it on, so until_next_sleep
    // followed by pass_sleep refers to the same sleep.
    std::uint64_t sleeps_seen = 0;
};

}  // namespace

// The first case meets all conditions and each other case breaks exactly one, so each condition is
// shown to be needed by itself.
TEST_F(RecordingUploadTask, ShowsTheMainWindowAfterFiveSecondsWhenTheNoticeIsStillToBeSeen) {
    struct Case {
        const char* name;
        bool onboarded, share, seen, signed_in, shows;
    };
    const Case cases[] = {
        {"all conditions", true, true, false, true, true},
        {"notice already seen", true, true, true, true, false},
        {"sharing off", true, false, false, true, false},
        {"onboarding not finished", false, true, false, true, false},
        {"signed out", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop_task();
        // Left true from the previous case, it would make the next stop_task skip its loop and
        // join a thread that is still asleep.
        finished = false;
        sleeps_seen = 0;
        // The clock keeps counting sleeps across cases, and stop_task may add some, so this case's
        // first number is read after the old task has ended.
        auto start_sleeps = clock->sleeps_started();
        sql("DELETE FROM config WHERE key = 'recordings_notice_seen'");
        if (c.seen) ack_notice();
        set_share(c.share);
        ASSERT_TRUE(on_db([&](db::Connection& conn) {
            return config::write_config_text(conn, config::k_key_onboarding_completed, c.onboarded ? "true" : "false");
        }));
        if (c.signed_in) sign_in(k_upload_token);
        else sign_out();
        shell.desktop->sync([&] { shell.desktop->hide("main"); });

        start_task();
        sleeps_seen = start_sleeps;
        until_next_sleep();
        shell.desktop->sync([] {});
        EXPECT_FALSE(main_visible()) << "shown before the start delay";
        pass_sleep(5s);
        until_next_sleep();  // the first 30 s wait
        // Lets the desktop catch up before the window is read, so that a hidden window means not
        // shown rather than not shown yet.
        shell.desktop->sync([] {});
        shell.desktop->sync([] {});
        EXPECT_EQ(main_visible(), c.shows);
    }
}

TEST_F(RecordingUploadTask, PassesRunEveryThirtySecondsAndPauseTwoSecondsBetweenRequests) {
    queued("rec-1.ogg", "failed", "01HA");
    queued("rec-2.ogg", "failed", "01HB");
    vesk_test::LogCapture logs;
    start_task();
    pass_sleep(5s);
    // One millisecond short of the full wait, to show that no request goes out early; 29,999 ms
    // and the later 1 ms make up the 30 s.
    pass_sleep(29'999ms);
    until_next_sleep();
    EXPECT_EQ(uploads(), 0u) << "a pass before 30 s";
    pass_sleep(1ms);  // the rest of the 30 s
    until_next_sleep();  // the pause after the first request
    EXPECT_EQ(uploads(), 1u);
    pass_sleep(2s);
    until_next_sleep();  // the pause after the second
    EXPECT_EQ(uploads(), 2u);
    // The summary is written when the pass ends, and the pass is still in the pause that follows
    // its last request too.
    EXPECT_FALSE(logs.contains("[recordings] sent"));
    pass_sleep(2s);  // then the pass finds nothing due
    until_next_sleep();
    EXPECT_EQ(uploads(), 2u);
    EXPECT_TRUE(logs.contains("[recordings] sent 2 dropped 0 stopped None"));
}

TEST_F(RecordingUploadTask, WaitsWhileSignedOutOrOffAndSendsOnceBothAreBack) {
    queued("rec-1.ogg", "failed", "01HA");
    sign_out();
    vesk_test::LogCapture logs;
    start_task();
    pass_sleep(5s);
    pass_sleep(30s);
    until_next_sleep();
    EXPECT_EQ(uploads(), 0u);

    // Swaps one obstacle for the other, so the next pass is held up by sharing alone.
    sign_in(k_upload_token);
    set_share(false);
    pass_sleep(30s);
    until_next_sleep();
    EXPECT_EQ(uploads(), 0u);
    EXPECT_TRUE(logs.matching("[recordings] sent").empty()) << "a pass that stopped at once logs nothing";

    set_share(true);
    pass_sleep(30s);
    until_next_sleep();  // the pause after the request
    EXPECT_EQ(uploads(), 1u);
    pass_sleep(2s);
    until_next_sleep();
    EXPECT_TRUE(logs.contains("[recordings] sent 1 dropped 0 stopped None"));
}

TEST_F(RecordingUploadTask, AServerErrorIsSummarisedWithItsStopReason) {
    queued("rec-1.ogg", "failed", "01HA");
    queued("rec-2.ogg", "failed", "01HB");
    service.queue("/recordings", Reply::json(200, "{}"));
    // Replies are used in order: rec-1 gets the 200 and rec-2 this 503.
    service.queue("/recordings", Reply::json(503, "{}"));
    vesk_test::LogCapture logs;
    start_task();
    pass_sleep(5s);
    pass_sleep(30s);
    pass_sleep(2s);
    // No second 2 s step is needed: the server error ends the pass without the pause, so the
    // summary is already logged at the next sleep.
    until_next_sleep();
    EXPECT_EQ(uploads(), 2u);
    EXPECT_TRUE(logs.contains("[recordings] sent 1 dropped 0 stopped Some(\"backoff\")"));
}
