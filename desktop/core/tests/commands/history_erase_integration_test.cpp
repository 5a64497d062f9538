// Deletes that can be undone: the staging, the counter, the erase threads on
// a manual clock, and the two commands through the dispatcher.
#include "commands/history_erase.h"

#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/history.h"
#include "support/history_fixture.h"
#include "support/log_capture.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using HistoryErase = vesk_test::HistoryFixture;

TEST_F(HistoryErase, OneDeleteIsCommittedElevenSecondsLater) {
    const auto a = add("first");
    add("second");
    vesk_test::LogCapture logs;
    const auto before = lib::HISTORY_DELETE_GENERATION.load();
    // The result holds the number of rows staged or an error text. The row is only marked at this
    // point; the erase thread makes it final later.
    auto staged_rows = lib::delete_history(*h.handle, a);
    ASSERT_TRUE(staged_rows) << staged_rows.error();
    EXPECT_EQ(*staged_rows, 1);
    EXPECT_EQ(lib::HISTORY_DELETE_GENERATION.load(), before + 1);
    EXPECT_EQ(staged(), 1);

    // The clock stops 1 ms short of the 11 seconds.
    advance_with_sleepers(1, 10'999ms);
    // This is real time, since the clock is manual. It gives a thread that woke too early the
    // chance to commit, without which the next check could pass simply by being first.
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
    // No id means every live row, which is what clearing the history needs.
    ASSERT_TRUE(lib::delete_history(*h.handle, std::nullopt));
    EXPECT_EQ(live(), 0);
    advance_with_sleepers(1, 5s);
    ASSERT_TRUE(state->with_db([](db::Connection& c) { return config::undo_history_delete(c); }));
    // The capture starts before the thread wakes at 5 + 6 = 11 seconds, so it covers all that the
    // thread logs. A wake that finds no rows must not report an erase.
    vesk_test::LogCapture logs;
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
    advance_with_sleepers(1, 5s);
    // The second delete makes the first final at once; its own rows stay undoable.
    ASSERT_TRUE(lib::delete_history(*h.handle, b));
    EXPECT_EQ(erased(), 1);
    EXPECT_EQ(staged(), 1);

    advance_with_sleepers(2, 6s);  // second 11: the first thread wakes and does nothing
    settle(1);
    EXPECT_EQ(staged(), 1);
    // Second 16 is 11 seconds after the second delete. Its thread is still the latest, so it
    // commits "b". With "a", made final at second 5, that gives two erased rows and leaves "c".
    clock->advance(5s);  // second 16
    settle(0);
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(erased(), 2);
    EXPECT_EQ(live(), 1);
}

TEST_F(HistoryErase, AFailedStagingStartsNothingAndAFailedCommitIsLogged) {
    const auto a = add("a");
    const auto before = lib::HISTORY_DELETE_GENERATION.load();
    ASSERT_TRUE(state->with_db([](db::Connection& c) {
        // This trigger blocks only the setting of the staging mark, so the delete fails before any
        // row changes.
        return c.execute_batch(
            "CREATE TRIGGER no_stage BEFORE UPDATE OF delete_staged_at ON history "
            "WHEN NEW.delete_staged_at IS NOT NULL BEGIN SELECT RAISE(ABORT, 'locked'); END");
    }));
    auto failed = lib::delete_history(*h.handle, a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "history stage delete: locked");
    // The counter must not move on a failed staging. A step here would make the thread of an
    // earlier delete believe it had been overtaken, and its rows would stay staged.
    EXPECT_EQ(lib::HISTORY_DELETE_GENERATION.load(), before);
    // A thread started by mistake gets real time to reach its sleep; otherwise zero sleepers would
    // prove little.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock->sleepers(), 0) << "an erase thread was started";

    ASSERT_TRUE(state->with_db([](db::Connection& c) {
        // Staging doesn't touch deleted_at, so the delete itself now succeeds and the failure
        // comes only when the thread commits at second 11.
        return c.execute_batch(
            "DROP TRIGGER no_stage; CREATE TRIGGER no_commit BEFORE UPDATE OF deleted_at ON history "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }));
    ASSERT_TRUE(lib::delete_history(*h.handle, a));
    vesk_test::LogCapture logs;
    advance_with_sleepers(1, 11s);
    settle(0);
    EXPECT_TRUE(logs.contains("[history] erase after the undo time failed: history commit delete: disk full"));
    // A failed commit leaves the row staged: it is neither erased nor live again.
    EXPECT_EQ(staged(), 1);
}

TEST_F(HistoryErase, TheCommandsAnswerNullAndTheNumberStaged) {
    const auto a = add("a");
    add("b");
    add("c");
    EXPECT_THAT(h.call("main", "delete_history_entry", "{\"id\":" + std::to_string(a) + "}"),
                HasSubstr(R"("ok":true,"value":null)"));
    // An unknown id is answered like a known one. The call still makes the staged "a" final, so
    // clear_history below counts only "b" and "c".
    EXPECT_THAT(h.call("main", "delete_history_entry", R"({"id":424242})"), HasSubstr(R"("ok":true,"value":null)"));
    EXPECT_THAT(h.call("main", "clear_history"), HasSubstr(R"("ok":true,"value":2)"));
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(erased(), 1) << "the first delete became final at the next one";
}

// A thread that wakes while a newer delete holds the lock to stage its rows
// must see that delete's counter, not commit the new rows at once.
TEST_F(HistoryErase, AThreadWakingDuringANewerDeleteLeavesItsRowsUndoable) {
    const auto a = add("a");
    const auto b = add("b");
    ASSERT_TRUE(lib::delete_history(*h.handle, a));
    advance_with_sleepers(1, 10s);
    {
        // Holding the lock across the wake forces the order under test: the first thread is past
        // its sleep at second 11 but can't look at the rows yet.
        std::unique_lock lock(state->config_mutex);
        clock->advance(1s);
        settle(0);  // the first thread is awake and waits for the lock
        // What the newer delete does in its one hold: stage, then count.
        ASSERT_TRUE(config::stage_history_delete(state->config.conn, b));
        // The count has to go up inside the same hold as the staging. Were it raised after the
        // unlock, the waiting thread could get in between, find its own count still current and
        // commit "b" at once.
        lib::HISTORY_DELETE_GENERATION.fetch_add(1);
    }
    settle(0);
    EXPECT_EQ(staged(), 1) << "the newer delete's row was committed without its undo time";
    // The one erased row is "a", made final by the newer staging and not by the thread.
    EXPECT_EQ(erased(), 1);
    auto restored = state->with_db([](db::Connection& c) { return config::undo_history_delete(c); });
    ASSERT_TRUE(restored);
    // Only "b" comes back, so the undo can't revive what an earlier delete has already made final.
    EXPECT_EQ(*restored, 1);
    EXPECT_EQ(live(), 1);
}
