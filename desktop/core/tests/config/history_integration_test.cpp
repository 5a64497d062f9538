// The history table on a real config.db: writing, the undoable delete, the
// erase of deleted rows and the look-ups.
#include <sqlite3.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/history.h"
#include "config/queues.h"
#include "support/config_db.h"
#include "support/log_capture.h"
#include "util/ulid.h"

namespace fs = std::filesystem;
using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using HistoryTable = vesk_test::ConfigDbTest;

TEST_F(HistoryTable, EmptyTextIsRefusedAndTextIsStoredUntrimmed) {
    // The last string is a no-break space followed by an ideographic space in UTF-8, so the blank
    // test has to know Unicode white space and not just the ASCII kind.
    for (std::string blank : {"", "   ", "\t\n", "\xC2\xA0\xE3\x80\x80"}) {
        auto id = config::insert_history(conn(), blank, std::nullopt);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), "refusing to save empty history entry");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 0);

    // Trimming decides whether the text counts as blank but does not alter what is stored.
    insert(" hello ");
    auto list = config::list_history(conn(), 10);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].text, " hello ");
}

// Reads the columns directly, because the list does not expose `pending_sync` or `deleted_at`.
// Bind positions count from 1 and result columns from 0. Both times equal the start of the
// fixture's clock, and the row already has a valid ULID as `server_id` the moment it is inserted.
TEST_F(HistoryTable, NewRowCarriesItsBookkeeping) {
    auto id = insert("first words");
    auto stmt = conn().prepare("SELECT created_at, updated_at, source, pending_sync, server_id, translation_pair, "
                               "deleted_at FROM history WHERE id = ?1");
    ASSERT_TRUE(stmt->bind(1, id));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->get_int64(0), 1'700'000'000'000);
    EXPECT_EQ(*stmt->get_int64(1), 1'700'000'000'000);
    EXPECT_EQ(*stmt->get_text(2), "mac");
    EXPECT_EQ(*stmt->get_int64(3), 1);
    EXPECT_TRUE(ulid::is_valid(*stmt->get_text(4)));
    EXPECT_EQ(stmt->column_type(5), SQLITE_NULL);
    EXPECT_EQ(stmt->column_type(6), SQLITE_NULL);
}

TEST_F(HistoryTable, ListAndItsJsonForm) {
    auto a = insert("older");
    // Moving the clock gives the rows different creation times, so newest-first order is well
    // defined.
    clock->advance(5ms);
    auto b = insert("newer", "English → German");
    ASSERT_TRUE(config::set_history_details(conn(), b, "raw newer", std::string("en"), 1200));
    ASSERT_TRUE(config::set_history_details(conn(), 999, "nobody", std::nullopt, 1));  // no such row: fine

    auto list = config::list_history(conn(), 10);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, b);
    EXPECT_EQ((*list)[1].id, a);
    EXPECT_EQ((*list)[0].raw_transcript, "raw newer");

    // Members without a value are left out, not written as null: the older row has neither
    // `translation_pair` nor `raw_transcript`. The language and duration set on the newer row are
    // stored but are not part of this form. The server ids are generated on insert, so the
    // expected text takes them from the list.
    auto json = config::serialize_history_entries(*list).dump();
    auto sid_a = (*list)[1].server_id;
    auto sid_b = (*list)[0].server_id;
    EXPECT_EQ(json, "[{\"id\":" + std::to_string(b) +
                        ",\"text\":\"newer\",\"created_at\":1700000000005,\"translation_pair\":\"English → "
                        "German\",\"raw_transcript\":\"raw newer\",\"server_id\":\"" +
                        sid_b + "\",\"source\":\"mac\",\"updated_at\":1700000000005},{\"id\":" + std::to_string(a) +
                        ",\"text\":\"older\",\"created_at\":1700000000000,\"server_id\":\"" + sid_a +
                        "\",\"source\":\"mac\",\"updated_at\":1700000000000}]");

    // A limit of 0 means no rows, not an unlimited list. The count takes no limit and still
    // answers 2.
    EXPECT_TRUE(config::list_history(conn(), 0)->empty());
    EXPECT_EQ(config::list_history(conn(), 1)->size(), 1u);
    EXPECT_EQ(*config::history_count(conn()), 2);
}

TEST_F(HistoryTable, StagedAndDeletedRowsAreNeverListedOrCounted) {
    auto a = insert("a");
    insert("b");
    ASSERT_EQ(*config::stage_history_delete(conn(), a), 1);
    EXPECT_EQ(*config::history_count(conn()), 1);
    EXPECT_EQ(config::list_history(conn(), 10)->size(), 1u);
    // The count stays at 1 across the commit, since the row had already left the list and the
    // count when it was staged.
    ASSERT_TRUE(config::commit_staged_deletes(conn()));
    EXPECT_EQ(*config::history_count(conn()), 1);
    EXPECT_EQ(config::list_history(conn(), 10)->front().text, "b");
}

TEST_F(HistoryTable, StageCases) {
    struct Case {
        const char* name;
        // An empty optional is the request to clear the whole history, so "no id" is a valid
        // answer here and not a failure.
        std::function<std::optional<std::int64_t>(HistoryTable&)> prepare;  // answers the id to delete
        std::int64_t staged;
    };
    const Case cases[] = {
        {"already deleted row",
         [](HistoryTable& t) {
             auto id = t.insert("x");
             (void)config::stage_history_delete(t.conn(), id);
             (void)config::commit_staged_deletes(t.conn());
             return std::optional<std::int64_t>(id);
         },
         0},
        {"already staged row becomes final and stages nothing",
         [](HistoryTable& t) {
             // The tested call is the second staging of this row. It first makes the pending
             // delete final, after which no live row with this id is left to stage, hence 0.
             auto id = t.insert("x");
             (void)config::stage_history_delete(t.conn(), id);
             return std::optional<std::int64_t>(id);
         },
         0},
        {"no such row", [](HistoryTable&) { return std::optional<std::int64_t>(424242); }, 0},
        {"clear on an empty history", [](HistoryTable&) { return std::optional<std::int64_t>(); }, 0},
        {"clear stages every live row",
         [](HistoryTable& t) {
             t.insert("x");
             t.insert("y");
             return std::optional<std::int64_t>();
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database. Rows left by an earlier case, staged ones included, would
        // otherwise be counted by the clear cases or made final by the next staging.
        ASSERT_TRUE(conn().execute_batch("DELETE FROM history"));
        auto id = c.prepare(*this);
        auto staged = config::stage_history_delete(conn(), id);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(*staged, c.staged);
    }
}

// At most one delete can be undone. Staging another one first commits what was staged before, so
// an undo reaches back to the latest delete and no further.
TEST_F(HistoryTable, SecondDeleteMakesTheFirstFinalAndUndoRestoresOnlyTheSecond) {
    auto a = insert("a");
    auto b = insert("b");
    ASSERT_EQ(*config::stage_history_delete(conn(), a), 1);
    // Separates the time of staging from the time of erasing. Row `a` was staged at 1700000000000,
    // but its `deleted_at` must read 1700000003000, the moment the second delete made it final.
    clock->advance(3s);
    vesk_test::LogCapture logs;
    ASSERT_EQ(*config::stage_history_delete(conn(), b), 1);
    EXPECT_TRUE(logs.contains("[history] 1 deleted row(s) erased after the undo time"));
    // An erased row stays in the table as an emptied marker: the text is gone, the deletion time
    // is set and `pending_sync` is 1.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE id = " + std::to_string(a) +
                     " AND deleted_at = 1700000003000 AND updated_at = 1700000003000 AND pending_sync = 1 AND text = ''"),
              1);
    ASSERT_TRUE(config::undo_history_delete(conn()));
    auto list = config::list_history(conn(), 10);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, b);
}

TEST_F(HistoryTable, UndoThenCommitChangesNothingAndLogsNothing) {
    auto a = insert("kept");
    ASSERT_EQ(*config::stage_history_delete(conn(), a), 1);
    ASSERT_TRUE(config::undo_history_delete(conn()));
    // The capture starts after the undo, so it sees the commit alone. With nothing staged, the
    // commit must not report an erase of zero rows.
    vesk_test::LogCapture logs;
    ASSERT_TRUE(config::commit_staged_deletes(conn()));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(*config::history_count(conn()), 1);
    EXPECT_EQ(scalar("SELECT pending_sync FROM history"), 1);
    EXPECT_EQ(scalar("SELECT updated_at FROM history"), 1'700'000'000'000);
}

// Three rows separate the effects: one whose take exists on disk, one whose take is already gone,
// and one that stays live and must keep its queued upload.
TEST_F(HistoryTable, EraseRemovesTakesBlanksContentAndDropsQueuedUploads) {
    auto with_file = insert("one", "English → French");
    auto missing_file = insert("two");
    auto live = insert("three");
    auto take = dir / "rec-1.ogg";
    vesk_test::write_file(take, "OggS");
    ASSERT_TRUE(config::set_history_details(conn(), with_file, "raw", std::string("en"), 900));
    ASSERT_TRUE(conn().execute("UPDATE history SET recording = ?1 WHERE id = ?2", take.string(), with_file));
    // Points to a file that was never created. A take that is already gone counts as removed: no
    // warning is logged and the link is cleared like the other one.
    ASSERT_TRUE(conn().execute("UPDATE history SET recording = ?1 WHERE id = ?2", (dir / "gone.ogg").string(),
                               missing_file));
    auto sid = *config::server_id_for_row(conn(), with_file);
    auto live_sid = *config::server_id_for_row(conn(), live);
    // The first upload carries the deleted row's server id as its own id, and the second, with an
    // id of its own, refers to it in the field after that. Both must go. The third belongs to the
    // live row and is the one left in the count below.
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/1.ogg", "snippet", sid, std::nullopt, "{}", 0}));
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/2.ogg", "backfill", "rec-5", sid, "{}", 0}));
    ASSERT_TRUE(config::enqueue_upload(conn(), {"/u/3.ogg", "snippet", live_sid, std::nullopt, "{}", 0}));

    // Sets the mark by SQL because two chosen rows cannot be staged together through
    // `stage_history_delete`: it takes one id or the whole history, and a second call would make
    // the first delete final.
    ASSERT_TRUE(conn().execute("UPDATE history SET delete_staged_at = 1 WHERE id IN (?1, ?2)", with_file, missing_file));
    vesk_test::LogCapture logs;
    ASSERT_TRUE(config::commit_staged_deletes(conn()));
    EXPECT_TRUE(logs.matching("could not remove").empty());
    EXPECT_FALSE(fs::exists(take));
    // Both erased rows must lose their content but keep `server_id`. That id is what lets
    // `server_row_deleted` still answer for a row whose text is gone.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE deleted_at IS NOT NULL AND text = '' AND recording IS NULL "
                     "AND translation_pair IS NULL AND raw_transcript IS NULL AND lang IS NULL AND duration_ms IS NULL "
                     "AND server_id IS NOT NULL"),
              2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM recording_uploads"), 1);
    EXPECT_TRUE(config::server_row_deleted(conn(), sid));
    EXPECT_FALSE(config::server_row_deleted(conn(), live_sid));
}

TEST_F(HistoryTable, TakeThatCannotBeRemovedKeepsItsLinkForTheNextErase) {
    auto id = insert("stubborn take");
    // A non-empty folder under the take's name cannot be removed, whatever the user's rights.
    auto take = dir / "rec-2.ogg";
    fs::create_directories(take / "inside");
    ASSERT_TRUE(conn().execute("UPDATE history SET recording = ?1 WHERE id = ?2", take.string(), id));
    ASSERT_EQ(*config::stage_history_delete(conn(), id), 1);
    vesk_test::LogCapture logs;
    // A take that cannot be removed does not fail the commit. The problem goes to the log and the
    // row's text is blanked all the same, while the path stays because it is the only record of
    // what is still to be removed.
    ASSERT_TRUE(config::commit_staged_deletes(conn()));
    EXPECT_TRUE(logs.contains("[history] could not remove recording of row " + std::to_string(id) + ": "));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE text = '' AND recording IS NOT NULL"), 1);

    // With the obstacle gone, the next erase clears the link although nothing is newly staged: it
    // also picks up deleted rows that still have a recording.
    fs::remove_all(take);
    ASSERT_TRUE(config::erase_deleted_rows(conn()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE recording IS NULL"), 1);
}

// Times count from t0, the start of the fixture's clock. The recording is stamped t0+100000 and
// the window is 20000 ms, so rows created from t0+100000 to t0+120000 qualify. The answer is a
// pair: the row's server id and its creation time minus the recording's.
TEST_F(HistoryTable, MatchRecordingPrefersTheLinkedRowThenTheEarliestInTheWindow) {
    const std::string take = "/data/recordings/rec-1700000100000.ogg";
    auto linked = insert("linked, outside the window");                       // t0
    clock->advance(100'000ms);
    auto inside_late = insert("inside, later");                                // t0+100000 -> offset 0
    clock->advance(5'000ms);
    insert("inside, latest");                                                  // offset 5000
    auto staged = insert("staged");
    // The row was created at t0+105000, so this moves it to t0-1000, ahead of all the others and
    // outside the window. Being the earliest row must not be enough to match.
    ASSERT_TRUE(conn().execute("UPDATE history SET created_at = created_at - 106000 WHERE id = ?1", staged));

    // No link yet: the earliest live row in [t, t + window].
    auto m = config::match_recording_to_history(conn(), take, 1'700'000'100'000, 20'000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, *config::server_id_for_row(conn(), inside_late));
    EXPECT_EQ(m->second, 0);

    // Linked to the path: that row, with a negative offset.
    ASSERT_TRUE(conn().execute("UPDATE history SET recording = ?1 WHERE id = ?2", take, linked));
    // The link beats the window. The row was created at t0, 100000 ms before the recording's
    // stamp, which gives the negative offset.
    m = config::match_recording_to_history(conn(), take, 1'700'000'100'000, 20'000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, *config::server_id_for_row(conn(), linked));
    EXPECT_EQ(m->second, -100'000);

    // Staged or deleted rows never match.
    ASSERT_TRUE(conn().execute("UPDATE history SET delete_staged_at = 1 WHERE id = ?1", linked));
    // With the linked row staged, the search falls back to the window and finds the same row as
    // the first call. The final lookup has an unlinked path and a time long before the rows, so it
    // finds nothing.
    m = config::match_recording_to_history(conn(), take, 1'700'000'100'000, 20'000);
    EXPECT_EQ(m->first, *config::server_id_for_row(conn(), inside_late));
    EXPECT_FALSE(config::match_recording_to_history(conn(), "/elsewhere.ogg", 1'600'000'000'000, 20'000));
}

TEST_F(HistoryTable, LatestServerIdWithAudio) {
    EXPECT_FALSE(config::latest_server_id_with_audio(conn()));
    auto a = insert("a");
    // The duration is what marks a row as having audio. The row added next is newer but has none,
    // so the lookup must pass over it and answer this one.
    ASSERT_TRUE(config::set_history_details(conn(), a, "a", std::nullopt, 500));
    clock->advance(1ms);
    insert("b without duration");
    EXPECT_EQ(config::latest_server_id_with_audio(conn()), config::server_id_for_row(conn(), a));
    EXPECT_FALSE(config::server_id_for_row(conn(), 777));
}

// A query that yields no row is an error, which differs from a count of 0: COUNT(*) over an empty
// table still yields one row holding 0. The messages come through without a prefix, unlike those
// of the insert.
TEST_F(HistoryTable, QueryCountAnswersTheDatabaseErrorUnchanged) {
    auto none = config::query_count(conn(), "SELECT 1 FROM history WHERE 0");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Query returned no rows");
    auto bad = config::query_count(conn(), "SELECT nope FROM history");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no such column: nope");
    EXPECT_EQ(*config::query_count(conn(), "SELECT COUNT(*) FROM dictation_retries"), 0);
}

TEST_F(HistoryTable, WriteErrorsCarryTheirStepPrefix) {
    // The trigger makes the insert fail on demand. SQLite hands the text given to RAISE on as the
    // error message, so what stands in front of it in the result was added by `insert_history`.
    ASSERT_TRUE(conn().execute_batch(
        "CREATE TRIGGER no_insert BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
    auto id = config::insert_history(conn(), "x", std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "history insert: disk says no");
}

TEST_F(HistoryTable, SearchFindsTheNewestMatchingRowsWithCaseIgnoredAndTheQueryTakenLiterally) {
    // The trailing numbers are the row ids, which start at 1 in the fixture's new table. The
    // statements and expected lists below use them directly, so a row inserted in between would
    // shift them.
    insert("Call Maria tomorrow");                                                // 1
    insert("Guten Morgen");                                                       // 2
    // "en→de" can find this row through its translation pair alone, which shows that the search
    // covers that column as well as the text.
    ASSERT_TRUE(conn().execute("UPDATE history SET translation_pair = 'EN→DE' WHERE id = 2"));
    insert("ÜBER den Fluss");                                                     // 3
    insert("50% off, don't_miss it");                                             // 4
    insert("buy milk");                                                           // 5
    insert("maria again");                                                        // 6
    insert("gone maria");                                                         // 7
    ASSERT_TRUE(config::stage_history_delete(conn(), 7));
    // Newest first: each row a second after the one before.
    ASSERT_TRUE(conn().execute_batch("UPDATE history SET created_at = id * 1000"));
    const auto ids = [&](std::string_view query, std::uint32_t limit = 10) {
        std::vector<std::int64_t> out;
        auto rows = config::list_history(conn(), limit, query);
        // A fatal assertion cannot be used in a lambda that returns a value. A failed query is
        // therefore recorded as a failure and answered with an empty list.
        EXPECT_TRUE(rows) << rows.error();
        if (rows)
            for (const auto& r : *rows) out.push_back(r.id);
        return out;
    };
    struct Case {
        const char* query;
        std::vector<std::int64_t> found;
    };
    // A query of white space alone filters nothing, and outer blanks are dropped. `%` and `_`
    // would match far more than row 4 if they acted as LIKE wildcards. "über" needs case folding
    // beyond ASCII, which SQLite's built-in LIKE does not do. Row 7 contains "maria" but is
    // staged, so it is absent throughout.
    const Case cases[] = {
        {"", {6, 5, 4, 3, 2, 1}},
        {" \u00a0", {6, 5, 4, 3, 2, 1}},
        {"  MARIA ", {6, 1}},
        {"en→de", {2}},
        {"über", {3}},
        {"%", {4}},
        {"_", {4}},
        {"don't", {4}},
        {"' OR 1=1 --", {}},
        {"zebra", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.found) << "query \"" << c.query << "\"";
    // The limit counts matching rows only.
    EXPECT_EQ(ids("maria", 1), (std::vector<std::int64_t>{6}));
}
