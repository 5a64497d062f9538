// The retry and upload queues on a real config.db.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/queues.h"
#include "support/config_db.h"
#include "support/file_size_limit.h"

using namespace vesk_lib;
using config::RETRY_IN_FLIGHT;

using RetryQueue = vesk_test::ConfigDbTest;
using UploadQueue = vesk_test::ConfigDbTest;

namespace {
// Reads the stored column straight from the table, so a test sees the exact time written and not
// just whether a row is due. The table name and path are spliced into the SQL, so a path holding a
// single quote would break the statement.
std::int64_t next_try(vesk_test::ConfigDbTest& t, const std::string& table, const std::string& path) {
    return t.scalar("SELECT next_try FROM " + table + " WHERE path = '" + path + "'");
}
}  // namespace

// A take is marked in flight before its request and queued if the request fails. Queueing turns
// the parked row into one due at time 0, without counting an attempt.
TEST_F(RetryQueue, InFlightThenQueuedIsDueAtOnce) {
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), "/r/rec-1.ogg", std::string("en→de"), 1500));
    EXPECT_EQ(next_try(*this, "dictation_retries", "/r/rec-1.ogg"), RETRY_IN_FLIGHT);
    // RETRY_IN_FLIGHT is stored as the next try time, which parks the row: a clock one below it
    // still finds nothing due.
    EXPECT_FALSE(config::next_due_retry(conn(), RETRY_IN_FLIGHT - 1));

    // The row exists already, so the new text and the 99 are dropped. The take read back below
    // still carries the values given when it was marked.
    ASSERT_TRUE(config::queue_retry(conn(), "/r/rec-1.ogg", std::string("ignored"), 99));
    auto due = config::next_due_retry(conn(), 0);
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, (config::RetryTake{"/r/rec-1.ogg", std::string("en→de"), 1500}));
    EXPECT_EQ(scalar("SELECT attempts FROM dictation_retries"), 0);
}

TEST_F(RetryQueue, InFlightThenDeletedLeavesNothing) {
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), "/r/a.ogg", std::nullopt, 10));
    ASSERT_TRUE(config::delete_retry(conn(), "/r/a.ogg"));
    // Deleting a path that has no row counts as success, so a caller need not know whether the
    // take was ever queued.
    ASSERT_TRUE(config::delete_retry(conn(), "/r/never-queued.ogg"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dictation_retries"), 0);
}

// The row written at the release, before the request, is there for the
// next start however the program ends after the call: here a child process
// writes it and is killed at once, with its connection still open.
TEST_F(RetryQueue, AnInFlightRowOutlivesAKillOfTheProcessThatWroteIt) {
    // A row committed before the fork shows that the child's kill costs neither its own row nor
    // older ones.
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), "/r/earlier.ogg", std::nullopt, 10));
    // A connection must not cross a fork: the child opens its own.
    store.reset();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto opened = config::open_app_db((dir / "config.db").string());
        // The child leaves through _exit or the kill, never by returning, since it would otherwise
        // run on through the test program as a second copy. SIGKILL cannot be caught, so no
        // destructor closes the connection first.
        if (!opened || !config::mark_retry_in_flight(opened->conn, "/r/released.ogg", std::string("en->de"), 2500))
            ::_exit(1);
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only a child whose write reported success reaches the kill. A failed open or write exits
    // with 1, which is not death by a signal and stops the test here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child could not write its row";

    auto reopened = config::open_app_db((dir / "config.db").string());
    ASSERT_TRUE(reopened) << reopened.error();
    // The count is the number of rows released: the parent's and the child's. Until then both are
    // parked and nothing would be due.
    ASSERT_EQ(*config::release_in_flight_retries(reopened->conn), 2);
    // Both rows are due at 0 and the smaller path comes first, so "earlier" hides "released" until
    // it is deleted.
    EXPECT_EQ(config::next_due_retry(reopened->conn, 0),
              (config::RetryTake{"/r/earlier.ogg", std::nullopt, 10}));
    ASSERT_TRUE(config::delete_retry(reopened->conn, "/r/earlier.ogg"));
    EXPECT_EQ(config::next_due_retry(reopened->conn, 0),
              (config::RetryTake{"/r/released.ogg", std::string("en->de"), 2500}));
}

// The release's row skips the sync; the commits after it sync as before.
TEST_F(RetryQueue, OnlyTheInFlightRowSkipsTheSync) {
    // 2 is SQLite's FULL. The setting belongs to the connection, so a mark that lowered it and did
    // not put it back would leave later commits on this connection without their sync.
    ASSERT_EQ(scalar("PRAGMA synchronous"), 2);
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), "/r/a.ogg", std::nullopt, 10));
    EXPECT_EQ(scalar("PRAGMA synchronous"), 2);
}

// A disk that fills while the row is written: the write fails with the
// store's error, the rows before it stay, and once there is room the same
// take is marked.
TEST_F(RetryQueue, AnInFlightRowThatDoesNotFitFailsAndLeavesTheQueueSound) {
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), "/r/before.ogg", std::nullopt, 10));
    // A path of 200,000 characters needs far more than the 4096 bytes of growth allowed below, so
    // the row cannot fit.
    const std::string long_path = "/r/" + std::string(200'000, 'x') + ".ogg";
    std::uintmax_t largest = 0;
    // The database may keep its data in the main file or in the files beside it, so the limit
    // starts from the largest of the three. A file that does not exist sets ec and is passed over.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size((dir / "config.db").string() + suffix, ec);
        if (!ec) largest = std::max(largest, size);
    }
    {
        // The limit lasts for this block only. The checks and the second attempt after it run with
        // room to write again.
        vesk_test::FileSizeLimit full(largest + 4096);
        auto marked = config::mark_retry_in_flight(conn(), long_path, std::nullopt, 20);
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error(), "mark in flight: disk I/O error");
    }
    // The sync setting has to come back on the failing path too, not just after a mark that
    // succeeds.
    EXPECT_EQ(scalar("PRAGMA synchronous"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dictation_retries"), 1);
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), long_path, std::nullopt, 20));

    // Closing the store and opening the file anew makes the integrity check judge what reached the
    // disk, not pages cached by the old connection.
    store.reset();
    auto reopened = config::open_app_db((dir / "config.db").string());
    ASSERT_TRUE(reopened) << reopened.error();
    auto check = reopened->conn.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    // An error from step and a missing row both become false here, so either stops the test before
    // the text is read.
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->get_text(0).value_or(""), "ok");
    // The two rows are the one written before the disk filled and the long path marked once there
    // was room.
    EXPECT_EQ(*config::release_in_flight_retries(reopened->conn), 2);
}

// A row that is waiting keeps its time and its count whether it is queued or marked again. Backed
// off at 1000 with the first delay of 30000 it stands at 31000 with one attempt, and stays there.
TEST_F(RetryQueue, QueueingAWaitingTakeKeepsItsBackOff) {
    ASSERT_TRUE(config::queue_retry(conn(), "/r/a.ogg", std::nullopt, 10));
    ASSERT_EQ(*config::back_off_retry(conn(), "/r/a.ogg", 1000), 1);
    ASSERT_TRUE(config::queue_retry(conn(), "/r/a.ogg", std::nullopt, 10));
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), "/r/a.ogg", std::nullopt, 10));
    EXPECT_EQ(next_try(*this, "dictation_retries", "/r/a.ogg"), 31000);
    EXPECT_EQ(scalar("SELECT attempts FROM dictation_retries"), 1);
}

// A take whose program ended mid-request stays parked at any real clock time. Releasing it makes
// it due at 0, and this must happen at a start, when no request is running, or a live take would
// be sent twice.
TEST_F(RetryQueue, LeftInFlightIsReleasedByTheWorkerStart) {
    ASSERT_TRUE(config::mark_retry_in_flight(conn(), "/r/cut-off.ogg", std::nullopt, 10));
    EXPECT_FALSE(config::next_due_retry(conn(), 1'800'000'000'000));
    ASSERT_EQ(*config::release_in_flight_retries(conn()), 1);
    EXPECT_TRUE(config::next_due_retry(conn(), 0));
}

// Path order decides among due rows, not the order of queueing, which here is 300, 100, 200.
TEST_F(RetryQueue, DueRowsComeSmallestPathFirst) {
    ASSERT_TRUE(config::queue_retry(conn(), "/r/rec-300.ogg", std::nullopt, 1));
    ASSERT_TRUE(config::queue_retry(conn(), "/r/rec-100.ogg", std::nullopt, 1));
    ASSERT_TRUE(config::queue_retry(conn(), "/r/rec-200.ogg", std::nullopt, 1));
    ASSERT_EQ(*config::back_off_retry(conn(), "/r/rec-100.ogg", 5000), 1);
    // At 5000 the backed off rec-100 waits until 5000 + 30000 = 35000, so rec-200 is the smallest
    // due path. At exactly 35000 rec-100 is due again, as the bound is inclusive.
    EXPECT_EQ(config::next_due_retry(conn(), 5000)->path, "/r/rec-200.ogg");
    EXPECT_EQ(config::next_due_retry(conn(), 35000)->path, "/r/rec-100.ogg");
}

// The delay is 30 s doubled once per earlier attempt. Six attempts give 30,000 × 64 = 1,920,000
// ms; seven would give 3,840,000 and are capped at 3,600,000.
TEST_F(RetryQueue, BackOffDoublesFromThirtySecondsToTheHourCap) {
    const std::int64_t expected[] = {30'000,    60'000,    120'000,   240'000,  480'000,
                                     960'000,   1'920'000, 3'600'000, 3'600'000, 3'600'000};
    ASSERT_TRUE(config::queue_retry(conn(), "/r/a.ogg", std::nullopt, 1));
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/a.ogg", "failed", "X", std::nullopt, "{}", 0}));
    const std::int64_t now = 1'700'000'000'000;
    for (std::size_t attempts = 0; attempts < std::size(expected); ++attempts) {
        SCOPED_TRACE(attempts);
        EXPECT_EQ(config::backoff_delay_ms(static_cast<std::int64_t>(attempts)), expected[attempts]);
        // The delay comes from the attempts counted before this call, and the call then adds one.
        // Both queues are stepped together because they must follow the same schedule.
        ASSERT_EQ(*config::back_off_retry(conn(), "/r/a.ogg", now), 1);
        ASSERT_EQ(*config::back_off_upload(conn(), "/u/a.ogg", now), 1);
        EXPECT_EQ(next_try(*this, "dictation_retries", "/r/a.ogg"), now + expected[attempts]);
        EXPECT_EQ(next_try(*this, "recording_uploads", "/u/a.ogg"), now + expected[attempts]);
    }
    EXPECT_EQ(scalar("SELECT attempts FROM recording_uploads"), 10);
    // The last back off set the time to now + 3,600,000, so one millisecond earlier nothing is
    // due.
    EXPECT_FALSE(config::next_due_retry(conn(), now + 3'599'999));
    EXPECT_TRUE(config::next_due_retry(conn(), now + 3'600'000));
}

TEST_F(UploadQueue, NonBackfillFirstThenInsertionOrder) {
    // The result has two layers: the outer one tells an error from an answer, the inner one is
    // empty when nothing is due.
    EXPECT_EQ(*config::next_due_upload(conn(), 0), std::nullopt);
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/old.ogg", "backfill", "rec-1", std::nullopt, "{}", 0}));
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/b.ogg", "snippet", "S2", std::nullopt, "{\"a\":1}", 0}));
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/a.ogg", "failed", "S1", std::nullopt, "{}", 0}));
    // The path /u/b.ogg is queued already, so this call succeeds but leaves the first entry as it
    // was.
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/b.ogg", "failed", "other", std::string("h"), "{}", 0}));

    auto first = config::next_due_upload(conn(), 0);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (config::RecordingUpload{"/u/b.ogg", "snippet", "S2", std::nullopt, "{\"a\":1}", 0}));
    ASSERT_TRUE(config::delete_upload(conn(), "/u/b.ogg"));
    // /u/b.ogg came before /u/a.ogg because it was inserted first; uploads are not sorted by path.
    // The backfill entry is the oldest and still comes last.
    EXPECT_EQ((*config::next_due_upload(conn(), 0))->path, "/u/a.ogg");
    ASSERT_TRUE(config::delete_upload(conn(), "/u/a.ogg"));
    EXPECT_EQ((*config::next_due_upload(conn(), 0))->path, "/u/old.ogg");
    ASSERT_EQ(*config::back_off_upload(conn(), "/u/old.ogg", 100), 1);
    EXPECT_EQ(*config::next_due_upload(conn(), 100), std::nullopt);
}

// The two uploads refer to the history row through different fields, the snippet by its third and
// the backfill by its fourth. Both must be held while the delete is staged, come back on undo and
// be removed on commit.
TEST_F(UploadQueue, StagedDeleteHoldsBackItsUploadsUntilUndoOrCommit) {
    auto id = insert("dictation");
    auto sid = *config::server_id_for_row(conn(), id);
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/snip.ogg", "snippet", sid, std::nullopt, "{}", 0}));
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/back.ogg", "backfill", "rec-9", sid, "{}", 0}));

    ASSERT_EQ(*config::stage_history_delete(conn(), id), 1);
    EXPECT_EQ(*config::next_due_upload(conn(), 0), std::nullopt);
    ASSERT_TRUE(config::undo_history_delete(conn()));
    EXPECT_EQ((*config::next_due_upload(conn(), 0))->path, "/u/snip.ogg");
    ASSERT_EQ(*config::stage_history_delete(conn(), id), 1);
    ASSERT_TRUE(config::commit_staged_deletes(conn()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM recording_uploads"), 0);
}

// In SQL a NOT IN test against a set that holds NULL is never true, so one staged row without a
// server id could hide every upload from such a query.
TEST_F(UploadQueue, StagedRowWithoutServerIdDoesNotHoldBackOtherUploads) {
    auto id = insert("no server id");
    ASSERT_TRUE(conn().execute("UPDATE history SET server_id = NULL, delete_staged_at = 1 WHERE id = ?1", id));
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/x.ogg", "failed", "X1", std::nullopt, "{}", 0}));
    auto due = config::next_due_upload(conn(), 0);
    ASSERT_TRUE(due);
    ASSERT_TRUE(*due);
    EXPECT_EQ((*due)->path, "/u/x.ogg");
}

TEST_F(UploadQueue, EnqueueingTheSamePathTwiceChangesNothing) {
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/a.ogg", "snippet", "S", std::nullopt, "{}", 0}));
    ASSERT_EQ(*config::back_off_upload(conn(), "/u/a.ogg", 50), 1);
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/a.ogg", "failed", "T", std::string("h"), "{\"x\":1}", 0}));
    // One query checks kind, attempts and time together: the second enqueue neither changed the
    // kind nor reset the back off of 50 + 30000 = 30050.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM recording_uploads WHERE kind = 'snippet' AND attempts = 1 AND next_try = 30050"), 1);
}

// A failed read must not look like an empty queue, or a worker would idle over a broken table.
TEST_F(UploadQueue, ABrokenQueueIsAnErrorNotNothingDue) {
    ASSERT_TRUE(conn().execute_batch("DROP TABLE recording_uploads"));
    auto due = config::next_due_upload(conn(), 0);
    ASSERT_FALSE(due);
    EXPECT_EQ(due.error(), "next upload: no such table: recording_uploads");
}
