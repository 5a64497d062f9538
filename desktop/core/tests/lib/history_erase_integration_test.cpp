// Deletes that can be undone: the staging, the counter, the erase threads on
// a manual clock, and the two commands through the dispatcher.
#include "lib/history_erase.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/history.h"
#include "config/store.h"
#include "lib/dispatcher.h"
#include "lib/state.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Runs history deletes through their three stages: staged, undoable for 11 seconds, then erased
// for good. The fixture starts the app on a database file and a clock that moves only when a test
// moves it. A delete stages rows, raises a global counter and starts a thread that sleeps on that
// clock. Tests wait until the expected number of threads sleep, advance the clock, let the woken
// threads finish, then judge by row counts and log lines.
class HistoryErase : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<clock::ManualClock>();
        // The installed clock is shared by the whole process, so the old one is kept for TearDown
        // to put back. This comes before the app starts, so that erase threads sleep on the manual
        // clock.
        previous_clock = clock::install_clock(clock);
        auto opened = config::open_app_db((h.paths.data_dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        state = std::make_shared<lib::AppState>(h.paths.data_dir, std::move(*opened));
        h.builder.invoke_handler(lib::invoke_handler);
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return Status{};
        });
        lib::register_history_commands();
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        // Lets every erase thread still asleep wake and end.
        for (int i = 0; i < 200 && clock->sleepers() > 0; ++i) {
            // Each step is one second of manual time, so a thread with its full 11 s left wakes by
            // the eleventh step. The cap of 200 steps keeps a sleeper that never ends from hanging
            // the teardown.
            clock->advance(1s);
            std::this_thread::sleep_for(1ms);
        }
        h.stop();
        lib::reset_command_registry_for_tests();
        clock::install_clock(previous_clock);
    }

    std::int64_t add(const std::string& text) {
        return state->with_db([&](db::Connection& c) { return *config::insert_history(c, text, std::nullopt); });
    }
    // The condition is pasted into the SQL as it stands, so pass only fixed text.
    std::int64_t count(const std::string& where) {
        return state->with_db(
            [&](db::Connection& c) { return *config::query_count(c, "SELECT COUNT(*) FROM history WHERE " + where); });
    }
    // A row is in one of three states: live has neither time set, staged has delete_staged_at, and
    // erased has deleted_at with its text emptied. An erased row stays in the table, so count
    // states, not rows.
    std::int64_t live() { return count("deleted_at IS NULL AND delete_staged_at IS NULL"); }
    std::int64_t staged() { return count("delete_staged_at IS NOT NULL"); }
    std::int64_t erased() { return count("deleted_at IS NOT NULL AND text = ''"); }

    // Waits until `n` erase threads are asleep, then moves the clock.
    void advance_with_sleepers(int n, std::chrono::milliseconds d) {
        while (clock->sleepers() < n) std::this_thread::sleep_for(1ms);
        // A thread not yet asleep when the clock moves could start its wait from the later time
        // and wake after the test expects it.
        clock->advance(d);
    }
    // Waits for the threads that woke to finish their commit.
    void settle(int still_asleep) {
        while (clock->sleepers() > still_asleep) std::this_thread::sleep_for(1ms);
        // The sleeper count can drop before the woken thread has written to the database, so this
        // pause is in real time.
        std::this_thread::sleep_for(20ms);
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<clock::ManualClock> clock;
    std::shared_ptr<clock::Clock> previous_clock;
};

}  // namespace

TEST_F(HistoryErase, OneDeleteIsCommittedElevenSecondsLater) {
    const auto a = add("first");
    add("second");
    vesk_test::LogCapture logs;
    // The counter is global and keeps its value between tests, so only the difference is checked.
    const auto before = lib::HISTORY_DELETE_GENERATION.load();
    auto staged_rows = lib::delete_history(*h.handle, a);
    ASSERT_TRUE(staged_rows) << staged_rows.error();
    EXPECT_EQ(*staged_rows, 1);
    EXPECT_EQ(lib::HISTORY_DELETE_GENERATION.load(), before + 1);
    EXPECT_EQ(staged(), 1);

    // One millisecond short of 11 s; the real pause that follows gives a thread that woke too
    // early time to commit and be caught.
    advance_with_sleepers(1, 10'999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(staged(), 1) << "committed before the undo time ran out";
    clock->advance(1ms);
    settle(0);
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(erased(), 1);
    EXPECT_EQ(live(), 1);
    EXPECT_TRUE(logs.contains("[history] 1 deleted row(s) erased after the undo time"));
}

TEST_F(HistoryErase, AnUndoBeforeTheTimeLeavesNothingToCommit) {
    add("kept");
    add("kept too");
    // Without an id the delete stages every live row, here both.
    ASSERT_TRUE(lib::delete_history(*h.handle, std::nullopt));
    EXPECT_EQ(live(), 0);
    advance_with_sleepers(1, 5s);
    ASSERT_TRUE(state->with_db([](db::Connection& c) { return config::undo_history_delete(c); }));
    vesk_test::LogCapture logs;
    // 5 s + 6 s reaches the 11 s mark, where an erase would happen had the rows not been restored.
    clock->advance(6s);
    settle(0);
    EXPECT_EQ(live(), 2);
    EXPECT_EQ(erased(), 0);
    EXPECT_FALSE(logs.contains("erased after the undo time"));
}

TEST_F(HistoryErase, OnlyTheLatestDeletesThreadCommits) {
    const auto a = add("a");
    const auto b = add("b");
    add("c");
    ASSERT_TRUE(lib::delete_history(*h.handle, a));
    // The first delete is due at second 11, the second, made at second 5, at second 16.
    advance_with_sleepers(1, 5s);
    // The second delete makes the first final at once; its own rows stay undoable.
    ASSERT_TRUE(lib::delete_history(*h.handle, b));
    EXPECT_EQ(erased(), 1);
    EXPECT_EQ(staged(), 1);

    advance_with_sleepers(2, 6s);  // second 11: the first thread wakes and does nothing
    // One sleeper is left, the second delete's thread. Its row must still be staged, or the first
    // thread has committed rows that are not its own.
    settle(1);
    EXPECT_EQ(staged(), 1);
    clock->advance(5s);  // second 16
    settle(0);
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(erased(), 2);
    EXPECT_EQ(live(), 1);
}

TEST_F(HistoryErase, AFailedStagingStartsNothingAndAFailedCommitIsLogged) {
    const auto a = add("a");
    const auto before = lib::HISTORY_DELETE_GENERATION.load();
    // The trigger refuses only updates that set a staging time, so the delete fails at its first
    // step.
    ASSERT_TRUE(state->with_db([](db::Connection& c) {
        return c.execute_batch(
            "CREATE TRIGGER no_stage BEFORE UPDATE OF delete_staged_at ON history "
            "WHEN NEW.delete_staged_at IS NOT NULL BEGIN SELECT RAISE(ABORT, 'locked'); END");
    }));
    auto failed = lib::delete_history(*h.handle, a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "history stage delete: locked");
    // The counter moves only once staging has succeeded; a failed delete must not make an earlier
    // delete's thread think it is outdated.
    EXPECT_EQ(lib::HISTORY_DELETE_GENERATION.load(), before);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock->sleepers(), 0) << "an erase thread was started";

    // Now staging passes and the update of deleted_at fails, which moves the error from the caller
    // to the erase thread, where only the log can show it.
    ASSERT_TRUE(state->with_db([](db::Connection& c) {
        return c.execute_batch(
            "DROP TRIGGER no_stage; CREATE TRIGGER no_commit BEFORE UPDATE OF deleted_at ON history "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }));
    ASSERT_TRUE(lib::delete_history(*h.handle, a));
    vesk_test::LogCapture logs;
    advance_with_sleepers(1, 11s);
    settle(0);
    EXPECT_TRUE(logs.contains("[history] erase after the undo time failed: history commit delete: disk full"));
    // A failed commit leaves the row staged, neither erased nor live again.
    EXPECT_EQ(staged(), 1);
}

TEST_F(HistoryErase, TheCommandsAnswerNullAndTheNumberStaged) {
    const auto a = add("a");
    add("b");
    add("c");
    EXPECT_THAT(h.call("main", "delete_history_entry", "{\"id\":" + std::to_string(a) + "}"),
                HasSubstr(R"("ok":true,"value":null)"));
    // An id that matches no row is still a success with null, so the page cannot tell it from a
    // real delete.
    EXPECT_THAT(h.call("main", "delete_history_entry", R"({"id":424242})"), HasSubstr(R"("ok":true,"value":null)"));
    // Of three rows the first is already deleted, so clearing stages and reports the other two.
    EXPECT_THAT(h.call("main", "clear_history"), HasSubstr(R"("ok":true,"value":2)"));
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(erased(), 1) << "the first delete became final at the next one";
}
