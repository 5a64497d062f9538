// The dictation retry queue's worker against a real config.db, saved take
// files and the service double, on a manual clock.
#include "dictation/retry_worker.h"

#include <atomic>

#include <gtest/gtest.h>

#include "config/queues.h"
#include "failures/failure_messages.h"
#include "dictation/pipeline_fixture.h"
#include "config/history.h"
#include "support/file_size_limit.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_test;
using vesk_lib::Json;
namespace hotkey = vesk_lib::hotkey;
using hotkey::RetryPassEnd;

// The start of the manual clock. A row with next_try 0 is due at this time, and the back-off
// checks add their delay to it, so they hold only while a test has not moved the clock.
constexpr std::int64_t k_now = 1'700'000'000'000;
// The upload is compared with these bytes, which shows that the file is sent as it was saved.
constexpr const char* k_take_bytes = "OggS saved take bytes";

// Puts a manual clock under the pipeline fixture, so that due times can be checked to the
// millisecond. The tests either call a single pass directly on their own thread, or start the
// worker on a second thread and drive it by moving the clock. In the second case the test must
// wait for the worker to sleep before it looks at rows, requests or logs.
class RetryWorkerTest : public PipelineTest {
public:
    void SetUp() override {
        PipelineTest::SetUp();
        manual = std::make_shared<vesk_lib::clock::ManualClock>(k_now);
        vesk_lib::clock::install_clock(manual);
    }
    void TearDown() override {
        // The worker thread uses the app state, so it has to end before the base class takes that
        // down.
        stop_worker();
        PipelineTest::TearDown();
    }

    // A saved take file and its retry row.
    std::string queue_take(std::int64_t ms, std::optional<std::string> translate = std::nullopt,
                           std::int64_t attempts = 0, std::int64_t next_try = 0, bool with_file = true) {
        const auto folder = shell.paths.data_dir / "recordings";
        std::filesystem::create_directories(folder);
        const auto path = (folder / ("rec-" + std::to_string(ms) + ".ogg")).string();
        // Without the file the row is still written and points at a path where nothing was saved.
        if (with_file) write_file(path, k_take_bytes);
        // Each row gets a duration of 1500 ms, which the pass test looks for again in History. The
        // defaults make a row that is due at once, has never failed and has no translation pair.
        auto done = on_db([&](vesk_lib::db::Connection& c) {
            return c.execute(
                "INSERT INTO dictation_retries (path, translate, duration_ms, attempts, next_try) VALUES (?1, ?2, ?3, ?4, ?5)",
                path, translate, std::int64_t{1500}, attempts, next_try);
        });
        EXPECT_TRUE(done);
        return path;
    }

    // Returns only when the worker has reached its first sleep, so what it does at its start, such
    // as releasing cut-off takes, is finished by then.
    void start_worker() {
        worker = std::jthread([this](std::stop_token stop) {
            hotkey::retry_worker(app(), stop);
            worker_done = true;
        });
        wait_until_sleeping();
    }
    // Moves the clock on in the worker's steps, each time waiting until the
    // worker has done what fell due and sleeps again.
    void advance(std::chrono::milliseconds total) {
        // Steps of 250 ms let the worker wake and sleep again in between; 30 seconds are 120
        // steps. A total that is no multiple of 250 is rounded up.
        for (auto moved = 0ms; moved < total; moved += 250ms) {
            // Sleeps are numbered from 0, so the count so far is the number of the next one. It
            // must be read before the clock moves: read afterwards, it could already include the
            // new sleep, and the wait would be for one that never starts.
            const auto begun = manual->sleeps_started();
            manual->advance(250ms);
            manual->wait_for_sleep_number(begun);
        }
    }
    void wait_until_sleeping() { manual->wait_for_sleep_number(0); }
    void stop_worker() {
        // Tests that only call single passes never start the thread, and tear-down still comes
        // through here.
        if (!worker.joinable()) return;
        worker.request_stop();
        // Manual time stands still by itself, so a sleeping worker would not wake to see the stop
        // request. The clock is pushed on until the worker reports its end, with a bound of 5000
        // rounds.
        for (int i = 0; i < 5000 && !worker_done; ++i) {
            manual->advance(250ms);
            std::this_thread::sleep_for(1ms);
        }
        worker.join();
    }

    std::shared_ptr<vesk_lib::clock::ManualClock> manual;
    std::jthread worker;
    // Set on the worker thread and polled by the test thread, hence atomic.
    std::atomic<bool> worker_done{false};
};

// ------------------------------------------------------------ one pass

enum class RowAfter { Gone, Untouched, BackedOff };

// One answer of the service and what a pass must make of it. An absent history_text means no
// History row at all. The event is listed separately because a take given up for good also
// announces a change, without adding a row.
struct PassCase {
    const char* name;
    Reply reply;
    RetryPassEnd end;
    std::optional<std::string> history_text;
    RowAfter row;
    bool history_changed;
};

class RetryPassTest : public RetryWorkerTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(RetryPassTest, TheAnswerDecidesWhatBecomesOfTheRow) {
    const auto& c = GetParam();
    const auto path = queue_take(1'699'999'000'000);
    // The double hands this reply to the next request on that path, so it has to be queued before
    // the pass runs.
    service.queue("/dictate", c.reply);

    EXPECT_EQ(hotkey::run_retry_pass(app()), c.end);

    const auto sent = service.requests("/dictate");
    // The checks below index into the list, so a wrong count must end the test here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].part("file")->data, k_take_bytes);
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + k_token);
    EXPECT_EQ(sent[0].part("plinox_context"), nullptr);  // no tone or field text for a saved take

    const auto rows = history();
    if (c.history_text) {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].text, *c.history_text);
        // The History row points at the saved take, which is why the file must still exist at the
        // end.
        EXPECT_EQ(rows[0].recording, path);
        EXPECT_EQ(rows[0].duration_ms, 1500);
        EXPECT_TRUE(logs.contains("[retry] saved take transcribed, in History: true"));
    } else {
        EXPECT_TRUE(rows.empty());
    }
    const auto queue = retries();
    switch (c.row) {
        case RowAfter::Gone: EXPECT_TRUE(queue.empty()); break;
        case RowAfter::Untouched:
            ASSERT_EQ(queue.size(), 1u);
            // A refused session does not count against the take: no attempt is added and it stays
            // due.
            EXPECT_EQ(queue[0].attempts, 0);
            EXPECT_EQ(queue[0].next_try, 0);
            break;
        case RowAfter::BackedOff:
            ASSERT_EQ(queue.size(), 1u);
            EXPECT_EQ(queue[0].attempts, 1);
            // The first failure costs 30 seconds, counted from the time of the pass.
            EXPECT_EQ(queue[0].next_try, k_now + 30'000);
            break;
    }
    EXPECT_EQ(events_named("history-changed").size(), c.history_changed ? 1u : 0u);
    EXPECT_TRUE(std::filesystem::exists(path));  // the take file is left to the folder's pruning
}

// A refused session pauses and leaves the row alone, a busy service or a used-up quota pauses with
// a back-off, and a refused request drops the row and goes on. A raw transcript that is present
// but blank keeps even a non-blank text out of History, while answers in later tests that carry no
// raw field at all are stored.
INSTANTIATE_TEST_SUITE_P(
    Answers, RetryPassTest,
    ::testing::Values(
        PassCase{"transcribed", Reply::json(200, R"({"text":"Sent later.","raw":"sent later"})"),
                 RetryPassEnd::NextPass, "Sent later.", RowAfter::Gone, true},
        PassCase{"blank_text_falls_back_to_raw", Reply::json(200, R"({"text":" \n ","raw":"  raw words "})"),
                 RetryPassEnd::NextPass, "raw words", RowAfter::Gone, true},
        PassCase{"blank_raw_transcript", Reply::json(200, R"({"text":"Words.","raw":" "})"), RetryPassEnd::NextPass,
                 std::nullopt, RowAfter::Gone, true},
        PassCase{"session_refused", Reply::error(401, "unauthorized"), RetryPassEnd::Pause, std::nullopt,
                 RowAfter::Untouched, false},
        PassCase{"service_busy", Reply::error(502, "asr_failed"), RetryPassEnd::Pause, std::nullopt,
                 RowAfter::BackedOff, false},
        PassCase{"monthly_quota", Reply::json(402, R"({"code":"quota_exceeded"})"), RetryPassEnd::Pause, std::nullopt,
                 RowAfter::BackedOff, false},
        PassCase{"request_refused", Reply::error(400, "bad_request"), RetryPassEnd::NextPass, std::nullopt,
                 RowAfter::Gone, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetryWorkerTest, TheDelayDoublesAfterEachFailureUpToAnHour) {
    struct Case {
        std::int64_t attempts;
        std::int64_t delay_ms;
    };
    // The delay is 30'000 ms doubled once per earlier failure. Six failures give 30'000 * 64 =
    // 1'920'000; seven would give 3'840'000 and are cut to 3'600'000. Twenty checks that the cap
    // holds far beyond that point.
    const Case cases[] = {{0, 30'000}, {1, 60'000}, {2, 120'000}, {6, 1'920'000}, {7, 3'600'000}, {20, 3'600'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        // The row of the previous case is still queued with its back-off, so the table is emptied
        // to leave just one row to check.
        sql("DELETE FROM dictation_retries");
        queue_take(1'699'999'000'000, std::nullopt, c.attempts);
        service.queue("/dictate", Reply::error(502, "asr_failed"));
        EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::Pause);
        const auto rows = retries();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].attempts, c.attempts + 1);
        EXPECT_EQ(rows[0].next_try, k_now + c.delay_ms);
    }
}

TEST_F(RetryWorkerTest, NothingIsReadWhileSignedOutOrNothingIsDue) {
    struct Case {
        const char* name;
        bool signed_in;
        std::int64_t next_try;
    };
    // The second case is one millisecond short of being due. The third carries the marker for a
    // take still in the pipeline's hands, which a pass must not pick up even when signed in.
    const Case cases[] = {
        {"signed_out", false, 0},
        {"due_later", true, k_now + 1},
        {"held_by_the_pipeline", true, vesk_lib::config::RETRY_IN_FLIGHT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM dictation_retries");
        // The first case signs out, so the later ones have to sign in again; otherwise they would
        // pass for the wrong reason.
        if (c.signed_in)
            sign_in(k_token);
        else
            ASSERT_TRUE(vesk_lib::auth::clear_session(*state));
        queue_take(1'699'999'000'000, std::nullopt, 0, c.next_try);
        EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::Pause);
        EXPECT_EQ(service.count("/dictate"), 0u);
        ASSERT_EQ(retries().size(), 1u);
        EXPECT_EQ(retries()[0].attempts, 0);
        // The row must keep its exact next_try: a pass that finds nothing to do may not reschedule
        // or release it.
        EXPECT_EQ(retries()[0].next_try, c.next_try);
    }
}

TEST_F(RetryWorkerTest, AMissingTakeIsDroppedWithoutAnEvent) {
    queue_take(1'699'999'000'000, std::nullopt, 0, 0, /*with_file=*/false);
    // There is nothing left to send, so the row goes and the caller may carry on with the next
    // take instead of pausing.
    EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::NextPass);
    EXPECT_TRUE(retries().empty());
    EXPECT_EQ(service.count("/dictate"), 0u);
    EXPECT_TRUE(events_named("history-changed").empty());
    EXPECT_TRUE(logs.contains("[retry] the saved take is gone, dropped"));
}

TEST_F(RetryWorkerTest, TheOldestDueTakeGoesFirst) {
    const auto older = queue_take(1'699'999'000'000);
    queue_take(1'699'999'500'000);
    service.queue("/dictate", Reply::json(200, R"({"text":"older"})"));
    EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::NextPass);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].recording, older);
    // A pass deals with one take, so the newer one is still queued although it was due as well.
    EXPECT_EQ(retries().size(), 1u);
}

// One stored pair, the answer to it, the two request parts expected from it, and the label
// expected in History.
struct PairCase {
    const char* name;
    std::optional<std::string> translate;
    std::string answer;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> label;
};

class RetryTranslationTest : public RetryWorkerTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(RetryTranslationTest, TheRowsPairIsSentAndLabelsTheHistory) {
    const auto& c = GetParam();
    queue_take(1'699'999'000'000, c.translate);
    service.queue("/dictate", Reply::json(200, c.answer));
    ASSERT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::NextPass);

    const auto request = service.requests("/dictate").at(0);
    // Keeps a part that was not sent apart from one sent empty, which a plain string could not
    // show.
    auto part = [&](const char* name) -> std::optional<std::string> {
        const auto* p = request.part(name);
        return p ? std::optional<std::string>(p->data) : std::nullopt;
    };
    EXPECT_EQ(part("plinox_translate_from"), c.from);
    EXPECT_EQ(part("plinox_translate_to"), c.to);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].translation_pair, c.label);
}

// An answer without a "translated" field counts as translated and gets the label. With an explicit
// false the pair was sent all the same, but History shows no label. A stored value without an
// arrow sends no pair, and the take is still transcribed.
INSTANTIATE_TEST_SUITE_P(
    Pairs, RetryTranslationTest,
    ::testing::Values(PairCase{"translated", "de->en", R"({"text":"Hello."})", "de", "en", "DE→EN"},
                      PairCase{"not_translated", "de->en", R"({"text":"Hallo.","translated":false})", "de", "en",
                               std::nullopt},
                      PairCase{"no_arrow", "de", R"({"text":"Hallo."})", std::nullopt, std::nullopt, std::nullopt},
                      PairCase{"none", std::nullopt, R"({"text":"Hallo."})", std::nullopt, std::nullopt,
                               std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetryWorkerTest, OnlyTheExactWordAutoLeavesTheLanguageOut) {
    struct Case {
        const char* setting;
        std::optional<std::string> sent;
    };
    // The comparison is case-sensitive: "Auto" is sent on as if it were a language code.
    const Case cases[] = {{"auto", std::nullopt}, {"Auto", "Auto"}, {"de", "de"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        setting(vesk_lib::config::k_key_language, c.setting);
        queue_take(1'699'999'000'000);
        ASSERT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::NextPass);
        // Requests pile up over the three cases, so the last one belongs to the current case.
        const auto request = service.requests("/dictate").back();
        const auto* part = request.part("language");
        EXPECT_EQ(part ? std::optional<std::string>(part->data) : std::nullopt, c.sent);
    }
}

TEST_F(RetryWorkerTest, AGivenUpMessageIsLoggedCutToEightyCharacters) {
    queue_take(1'699'999'000'000);
    service.queue("/dictate", Reply::error(403, "microphone_permission"));
    EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::NextPass);

    const std::string message(hotkey::k_msg_microphone_denied);
    const auto lines = logs.matching("[retry] refused, given up: ");
    ASSERT_EQ(lines.size(), 1u);
    const std::string kept = hotkey::first_characters(message, 80);
    // Guards the test itself: if the message were ever shortened to 80 characters or fewer, the
    // cut would no longer be exercised.
    ASSERT_LT(kept.size(), message.size());
    // Matching the end of the line shows that nothing follows the cut text.
    EXPECT_TRUE(lines[0].ends_with("[retry] refused, given up: " + kept)) << lines[0];
    EXPECT_TRUE(retries().empty());
    EXPECT_EQ(events_named("history-changed").size(), 1u);
}

TEST_F(RetryWorkerTest, ATakeAnsweredAfterTheAccountChangedStaysOutOfItsHistory) {
    queue_take(1'699'999'000'000);
    Reply slow = Reply::json(200, R"({"text":"Someone else's words."})");
    // The held-back answer leaves time to change the account while the request is under way.
    slow.delay = 300ms;
    service.queue("/dictate", slow);

    auto pass = std::async(std::launch::async, [this] { return hotkey::run_retry_pass(app()); });
    // Signing in before the request has arrived could send the take with the new token, and the
    // test would no longer cover a change in mid-flight.
    for (int i = 0; i < 2000 && service.count("/dictate") == 0; ++i) std::this_thread::sleep_for(1ms);
    sign_in("tok-another-account");
    EXPECT_EQ(pass.get(), RetryPassEnd::NextPass);

    EXPECT_TRUE(history().empty());
    // The take was answered, so its row goes even though the text is not stored; left queued, it
    // would be sent again under the other account.
    EXPECT_TRUE(retries().empty());
    EXPECT_TRUE(logs.contains("[retry] saved take transcribed, in History: false"));
}

TEST_F(RetryWorkerTest, ARetriedTakeKeepsItsHistoryRowWhenTheKeyringFailsAfterTheStart) {
    // The start reads the session from the keyring; later the keyring fails.
    vesk_lib::auth::apply_session_at_start(*state);
    const auto path = queue_take(1'699'999'000'000);
    service.queue("/dictate", Reply::json(200, R"({"text":"Sent later."})"));
    // The failure is set only after the start has read the session, so the pass has to work with
    // what was kept from then. The History row below shows that the failing read does not make the
    // account look changed.
    secrets->fail(vesk::platform::FakeSecretStore::Op::Get, "the keyring is locked");

    EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::NextPass);

    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Sent later.");
    EXPECT_EQ(rows[0].recording, path);
    EXPECT_TRUE(retries().empty());
}

// ------------------------------------------------------------ the worker

TEST_F(RetryWorkerTest, CutOffTakesAreReleasedAndSentOnTheFirstPassThirtySecondsAfterTheStart) {
    // The marker stands for a take whose run never finished. Of the three rows only this one needs
    // releasing, which is why the log below counts one.
    const auto cut_off = queue_take(1'699'999'000'000, std::nullopt, 0, vesk_lib::config::RETRY_IN_FLIGHT);
    queue_take(1'699'999'100'000, std::nullopt, 0, 0, /*with_file=*/false);
    const auto due = queue_take(1'699'999'200'000);
    service.queue("/dictate", Reply::json(200, R"({"text":"One."})"));
    service.queue("/dictate", Reply::json(200, R"({"text":"Two."})"));

    start_worker();
    EXPECT_TRUE(logs.contains("[retry] 1 take(s) cut off by the last exit, to send again"));
    // Zero makes the released take due at once, but it is still not sent before the first round.
    EXPECT_EQ(retries().at(0).next_try, 0);

    // That is 119 steps of 250 ms; the next one reaches 30 seconds.
    advance(29'750ms);
    EXPECT_EQ(service.count("/dictate"), 0u);

    // One round drains every due row back to back, then the worker pauses again.
    advance(250ms);
    // Three rows were due but only two requests went out: the row without a file is dropped on the
    // way and does not end the round.
    EXPECT_EQ(service.count("/dictate"), 2u);
    const auto rows = history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].recording, cut_off);
    EXPECT_EQ(rows[1].recording, due);
    EXPECT_TRUE(retries().empty());
    // One event for each stored take and none for the dropped row.
    EXPECT_EQ(events_named("history-changed").size(), 2u);
}

TEST_F(RetryWorkerTest, AFailureThatMayPassWaitsForTheNextRound) {
    queue_take(1'699'999'000'000);
    queue_take(1'699'999'100'000);
    // Only one failure is queued; the later requests get the double's default answer.
    service.queue("/dictate", Reply::error(502, "asr_failed"));

    start_worker();
    advance(30'000ms);
    // The first take backed off and the round ended: the second was not tried.
    EXPECT_EQ(service.count("/dictate"), 1u);
    // Next round: the backed-off take is due again and goes first, then the other.
    advance(30'000ms);
    // The failure came at 30 seconds and its delay is another 30, so the take is due exactly when
    // the second round begins, and a row due at that very moment counts. One failed request and
    // two good ones make three.
    EXPECT_EQ(service.count("/dictate"), 3u);
    EXPECT_EQ(history().size(), 2u);
}

// config.db cannot take the history row of a take sent again (a file size
// limit, as a full disk would): the take stays queued rather than going
// with the only copy of its text, the rows stored before stay, and once
// there is room the next pass puts it into History.
TEST_F(RetryWorkerTest, ATakeWhoseHistoryRowTheDiskRefusesStaysQueued) {
    // An earlier row, to show that the failed write takes nothing stored before with it.
    ASSERT_TRUE(on_db([](vesk_lib::db::Connection& c) { return vesk_lib::config::insert_history(c, "Earlier.", std::nullopt); }));
    const auto path = queue_take(1'699'999'000'000);
    service.queue("/dictate", Reply::json(200, R"({"text":"Sent again."})"));
    // The write-ahead log keeps the room it once took, which a full disk
    // still lets it write into: emptied, it has none either.
    ASSERT_TRUE(on_db([](vesk_lib::db::Connection& c) { return c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }));
    {
        // The limit lasts only to the end of this block, so the later steps can write to the
        // database again.
        FileSizeLimit full(1024);
        EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::Pause);
    }
    // The log takes the rows and fails at their commit.
    EXPECT_TRUE(logs.contains("[pipeline] the take's rows were not written, it stays queued: "));
    // The service has already answered, but the row may go only together with a stored History
    // row.
    ASSERT_EQ(retries().size(), 1u) << "the take is the only copy of its text";
    EXPECT_EQ(retries()[0].path, path);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].text, "Earlier.");
    // Anything but "ok" fails, including a check that cannot be prepared or gives no row.
    EXPECT_EQ(on_db([](vesk_lib::db::Connection& c) {
                  auto check = c.prepare("PRAGMA integrity_check");
                  return check && *check->step() ? *check->get_text(0) : std::string("unreadable");
              }),
              "ok");

    // Room again: the take is sent once more when it is due and reaches History.
    service.queue("/dictate", Reply::json(200, R"({"text":"Sent again."})"));
    // Two hours is more than the longest delay of one hour, so the take is due whatever back-off
    // the failed write left.
    manual->advance(std::chrono::hours(2));
    EXPECT_EQ(hotkey::run_retry_pass(app()), RetryPassEnd::NextPass);
    ASSERT_EQ(history().size(), 2u);
    // The new row comes after the earlier one, and the total of two shows that the failed attempt
    // left no half-written copy.
    EXPECT_EQ(history()[1].text, "Sent again.");
    EXPECT_EQ(history()[1].recording, path);
    EXPECT_TRUE(retries().empty());
}

}  // namespace
