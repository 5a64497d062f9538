// The history sync bookkeeping on a real config.db: the push list, merging
// pulled rows, pages applied whole or not at all, confirming pushed rows and
// the pull cursor.
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/snippet.h"
#include "config/sync.h"
#include "support/config_db.h"
#include "support/log_capture.h"

using namespace vesk_lib;
using config::SnippetRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Designated initializers here leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A history row as a test lays it down, bypassing the history operations so
// any bookkeeping state can be set up.
struct LocalRow {
    // Unset binds NULL. The push list leaves out such rows, and rows with an empty id, even while
    // they are pending.
    std::optional<std::string> server_id;
    std::string text = "local words";
    std::int64_t created_at = 100;
    // The merge cases are built around this default: a received time of 1'999 loses against it,
    // 2'000 ties and 2'001 wins.
    std::int64_t updated_at = 2'000;
    // 1 makes the row due for pushing and 0 means the service has confirmed it, so a test has to
    // ask for a confirmed row.
    std::int64_t pending = 1;
    std::optional<std::int64_t> deleted_at;
    // A staged delete keeps the row out of the push list although it is still pending.
    std::optional<std::int64_t> staged_at;
    std::optional<std::string> lang;
    std::optional<std::int64_t> duration_ms;
};

// What a row holds after a merge, read back by server id.
struct StoredRow {
    std::string text;
    std::optional<std::string> translation_pair;
    std::string source;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;
    std::optional<std::string> raw_transcript;
    std::optional<std::string> lang;
    std::optional<std::int64_t> duration_ms;
    // Part of the comparison below, so a merge that gets the content right but leaves the push
    // flag wrong still fails.
    std::int64_t pending = 0;

    // Compares every member, so a field added here joins each whole-row check, and stored() must
    // then fill it.
    bool operator==(const StoredRow&) const = default;
};

// Builds a row as the service would send it. The text, source, creation time, language and
// duration differ from what the tests store locally, so a check can tell which side each value
// came from.
SnippetRow received(const std::string& id, std::int64_t updated_at, std::optional<std::int64_t> deleted_at = {}) {
    SnippetRow row;
    row.id = id;
    row.text = "service words";
    row.translation_pair = "EN \xE2\x86\x92 DE";
    row.source = "web";
    row.raw_transcript = "service raw";
    row.lang = "de";
    row.duration_ms = 4'000;
    row.word_count = 2;
    row.created_at = 50;
    row.updated_at = updated_at;
    row.deleted_at = deleted_at;
    return row;
}

// Helpers over the connection of the base fixture. They read and write the history table directly,
// so a check does not depend on the operations it is testing.
class HistorySync : public vesk_test::ConfigDbTest {
public:
    // Inserts the row with its bookkeeping columns exactly as given and returns its rowid.
    // Designated initializers in the callers must follow the member order of LocalRow.
    std::int64_t add(const LocalRow& r) {
        auto done = conn().execute(
            "INSERT INTO history (server_id, text, created_at, updated_at, pending_sync, deleted_at, "
            "delete_staged_at, lang, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            r.server_id, r.text, r.created_at, r.updated_at, r.pending, r.deleted_at, r.staged_at, r.lang,
            r.duration_ms);
        EXPECT_TRUE(done) << done.error().message;
        return conn().last_insert_rowid();
    }
    // ASSERT returns from this helper only, so after a failed statement the test is marked failed
    // but carries on with its next line.
    void sql(const std::string& statement) {
        auto done = conn().execute_batch(statement);
        ASSERT_TRUE(done) << statement << ": " << done.error().message;
    }
    // Counts instead of testing for presence, so a merge that inserted a second row under the same
    // id shows up as 2. The id is pasted into the SQL and must not contain a single quote.
    std::int64_t rows_with(const std::string& server_id) {
        return scalar("SELECT COUNT(*) FROM history WHERE server_id = '" + server_id + "'");
    }
    std::int64_t pending(const std::string& server_id) {
        return scalar("SELECT pending_sync FROM history WHERE server_id = '" + server_id + "'");
    }
    // Gives nullopt both when no row has the id and when the step fails. Callers that dereference
    // the result directly rely on the row being there.
    std::optional<StoredRow> stored(const std::string& server_id) {
        auto stmt = conn().prepare(
            "SELECT text, translation_pair, source, created_at, updated_at, deleted_at, raw_transcript, lang, "
            "duration_ms, pending_sync FROM history WHERE server_id = ?1");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, server_id));
        auto row = stmt->step();
        if (!row || !*row) return std::nullopt;
        // The values fill StoredRow by position, so the SELECT list, these column indexes and the
        // member order have to change together. Columns count from 0, while the bound parameter
        // above counts from 1.
        return StoredRow{*stmt->get_text(0),      *stmt->get_opt_text(1), *stmt->get_text(2),
                         *stmt->get_int64(3),     *stmt->get_int64(4),    *stmt->get_opt_int64(5),
                         *stmt->get_opt_text(6),  *stmt->get_opt_text(7), *stmt->get_opt_int64(8),
                         *stmt->get_int64(9)};
    }
    // Keeps the order of the push list, so ElementsAre on the result checks order as well as
    // content. A failed listing is recorded as a test failure and yields an empty vector.
    std::vector<std::string> listed_ids(std::uint32_t limit) {
        auto rows = config::pending_sync_rows(conn(), limit);
        EXPECT_TRUE(rows) << rows.error();
        std::vector<std::string> ids;
        if (rows)
            for (const auto& r : *rows) ids.push_back(r.id);
        return ids;
    }
};

// ---- the push list ----

TEST_F(HistorySync, DueRowsAreListedOldestChangeFirstUpToTheLimit) {
    // Rows that are never due carry the oldest times, so a wrong filter
    // would put them first.
    add({.server_id = std::nullopt, .updated_at = 1});
    add({.server_id = "", .updated_at = 2});
    add({.server_id = "skip-confirmed", .updated_at = 3, .pending = 0});
    add({.server_id = "skip-staged", .updated_at = 4, .staged_at = 5});
    // One transaction around the 150 inserts spares a commit for each of them.
    sql("BEGIN");
    for (int i = 0; i < 150; ++i) {
        // 53 and 150 share no factor, so the products never repeat within the loop: i = 0, 1, 2, 3
        // gives 0, 53, 106, 9. Insertion order therefore differs from time order, and a list that
        // merely followed the rowid would fail.
        const std::int64_t age = (i * 53) % 150;  // every value 0..149 once, shuffled
        add({.server_id = "due-" + std::to_string(age), .updated_at = 10'000 + age});
    }
    sql("COMMIT");

    // The limit cuts 150 due rows to the 100 oldest, with ages 0 to 99 and times 10'000 to 10'099.
    auto rows = config::pending_sync_rows(conn(), 100);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 100u);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ((*rows)[i].id, "due-" + std::to_string(i));
        EXPECT_EQ((*rows)[i].updated_at, 10'000 + static_cast<std::int64_t>(i));
    }
    // A limit of zero means no rows, not an unlimited list.
    EXPECT_TRUE(listed_ids(0).empty());
}

TEST_F(HistorySync, ListedRowsFollowThePushMapping) {
    // The text keeps its outer blanks on the way to the service, yet counts as two words, so the
    // word count must treat the multi-byte blanks as separators too. None of the three inserts
    // sets pending_sync; they are listed because the column's default makes a row due.
    sql("INSERT INTO history (server_id, text, translation_pair, source, created_at, updated_at, raw_transcript, "
        "lang, duration_ms) VALUES ('live', '  one\xC2\xA0\xC2\xA0two \xE3\x80\x80 ', 'EN \xE2\x86\x92 DE', 'web', "
        "5, 6, 'raw', 'en', 1500)");
    // A tombstone whose translation pair is not text.
    sql("INSERT INTO history (server_id, text, translation_pair, created_at, updated_at, deleted_at) "
        "VALUES ('gone', '', X'01', 7, 8, 9)");
    // A delete mark that is not an integer is no delete.
    sql("INSERT INTO history (server_id, text, created_at, updated_at, deleted_at) "
        "VALUES ('odd', 'x', 10, 11, 'soon')");

    auto rows = config::pending_sync_rows(conn(), 100);
    ASSERT_TRUE(rows) << rows.error();
    // The updated_at values 6, 8 and 11 fix the order, which is why the checks below can go by
    // index.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0], (SnippetRow{.id = "live",
                                      .text = "  one\xC2\xA0\xC2\xA0two \xE3\x80\x80 ",
                                      .raw_transcript = "raw",
                                      .lang = "en",
                                      .translation_pair = "EN \xE2\x86\x92 DE",
                                      .source = "web",
                                      .duration_ms = 1500,
                                      .word_count = 2,
                                      .created_at = 5,
                                      .updated_at = 6}));
    // The unreadable translation pair becomes unset instead of failing the list, in contrast to
    // the columns of the next test. The insert names no source, and the row is sent with \"mac\".
    EXPECT_EQ((*rows)[1], (SnippetRow{.id = "gone",
                                      .text = "",
                                      .source = "mac",
                                      .word_count = 0,
                                      .created_at = 7,
                                      .updated_at = 8,
                                      .deleted_at = 9}));
    EXPECT_EQ((*rows)[2].deleted_at, std::nullopt);
}

// One bad value fails the whole call instead of dropping its row, so the caller never gets a
// partial list. The eight columns here are the strict ones; translation_pair and deleted_at are
// read leniently, as the previous test shows.
TEST_F(HistorySync, AMistypedValueFailsTheWholeList) {
    add({.server_id = "good", .updated_at = 1});
    for (const char* change : {"text = X'00'", "server_id = X'41'", "source = X'00'", "created_at = 'yesterday'",
                               "updated_at = 'later'", "raw_transcript = X'01'", "lang = X'01'",
                               "duration_ms = 'long'"}) {
        SCOPED_TRACE(change);
        add({.server_id = "bad", .updated_at = 2});
        // SQLite lets a single value have another type than its column declares, which is how such
        // rows can exist at all.
        sql(std::string("UPDATE history SET ") + change + " WHERE server_id = 'bad'");
        auto rows = config::pending_sync_rows(conn(), 100);
        ASSERT_FALSE(rows);
        EXPECT_THAT(rows.error(), StartsWith("pending row: Invalid column type"));
        // Deletes by what the row is not: once server_id has been turned into a blob, a search for
        // 'bad' would no longer find it.
        sql("DELETE FROM history WHERE server_id != 'good'");
    }
    // With the bad rows gone the untouched row is listed again, so the failed calls did not change
    // its state.
    EXPECT_THAT(listed_ids(100), ElementsAre("good"));
}

// ---- merging a pulled row ----

TEST_F(HistorySync, MergeKeepsTheNewerSideAndTiesGoToTheService) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> local_deleted_at;
        std::int64_t received_updated_at;
        std::optional<std::int64_t> received_deleted_at;
        bool overwritten;
    };
    // Only updated_at decides, measured against the local 2'000. Deletion times take no part: in
    // \"undeleted-by-service\" the local delete of 1'800 is cleared because the received row is
    // newer and carries none, and in \"deleted-by-service\" the mark of 2'400 is taken over with
    // the row.
    const Case cases[] = {
        {"tie", std::nullopt, 2'000, std::nullopt, true},
        {"service-newer", std::nullopt, 2'001, std::nullopt, true},
        {"service-older", std::nullopt, 1'999, std::nullopt, false},
        {"undeleted-by-service", 1'800, 2'500, std::nullopt, true},
        {"deleted-by-service", std::nullopt, 2'500, 2'400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Language and duration are set to values other than the received \"de\" and 4'000, so
        // that overwriting them would be noticed.
        add({.server_id = c.id, .deleted_at = c.local_deleted_at, .lang = "en", .duration_ms = 900});
        const StoredRow before = *stored(c.id);

        ASSERT_TRUE(config::upsert_server_row(conn(), received(c.id, c.received_updated_at, c.received_deleted_at)));

        // The merge has to update the row it found; a count of 2 would mean it inserted another.
        EXPECT_EQ(rows_with(c.id), 1);
        if (!c.overwritten) {
            // The comparison includes pending, so a local row that wins also stays due and its
            // newer content still goes out.
            EXPECT_EQ(*stored(c.id), before);
            continue;
        }
        // The service's content and time; the local creation time, language
        // and duration stay.
        EXPECT_EQ(*stored(c.id), (StoredRow{.text = "service words",
                                            .translation_pair = "EN \xE2\x86\x92 DE",
                                            .source = "web",
                                            .created_at = 100,
                                            .updated_at = c.received_updated_at,
                                            .deleted_at = c.received_deleted_at,
                                            .raw_transcript = "service raw",
                                            .lang = "en",
                                            .duration_ms = 900,
                                            .pending = 0}));
    }
}

// Unlike an overwrite, an insert takes the service's creation time, since there is no local one to
// keep. The received language and duration are not stored, and pending is 0 so that the row is not
// pushed straight back.
TEST_F(HistorySync, AnUnknownRowIsInsertedAsAlreadyInStep) {
    SnippetRow row = received("new", 88, 99);
    row.translation_pair.reset();
    ASSERT_TRUE(config::upsert_server_row(conn(), row));
    EXPECT_EQ(*stored("new"), (StoredRow{.text = "service words",
                                         .source = "web",
                                         .created_at = 50,
                                         .updated_at = 88,
                                         .deleted_at = 99,
                                         .raw_transcript = "service raw",
                                         .pending = 0}));
    // Asks SQLite for NULL directly, and covers recording and delete_staged_at, which StoredRow
    // does not hold.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE server_id = 'new' AND recording IS NULL AND lang IS NULL "
                     "AND duration_ms IS NULL AND delete_staged_at IS NULL"),
              1);
}

TEST_F(HistorySync, AFailedLookupFailsTheRowInsteadOfInsertingASecondOne) {
    // An updated_at that is not an integer makes the look-up of this row fail.
    add({.server_id = "dup"});
    sql("UPDATE history SET updated_at = 'later' WHERE server_id = 'dup'");

    // The lookup error has to be passed on. Taken for \"no such row\", it would lead to an insert
    // and two rows with the same id.
    auto merged = config::upsert_server_row(conn(), received("dup", 5'000));
    ASSERT_FALSE(merged);
    EXPECT_THAT(merged.error(), StartsWith("apply lookup: "));

    vesk_test::LogCapture logs;
    // Within a page the same failure costs only its own row: \"dup\" is logged and skipped,
    // \"other\" is merged, and the cursor still moves to 4.
    auto applied = config::apply_sync_page(conn(), {received("dup", 5'000), received("other", 5'000)}, 4);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, 1u);
    EXPECT_EQ(rows_with("dup"), 1);
    EXPECT_EQ(rows_with("other"), 1);
    EXPECT_EQ(config::read_sync_cursor(conn()), 4);
    EXPECT_TRUE(logs.contains("[sync] apply failed for dup: apply lookup: "));
}

// ---- applying a page ----

TEST_F(HistorySync, ABadRowIsSkippedAndTheRestOfThePageCommitsWithItsCursor) {
    // Older than the page's 20, so this row is overwritten and never reaches the insert trigger
    // below.
    add({.server_id = "known", .updated_at = 10});
    // RAISE(ABORT) undoes the failing statement but leaves the surrounding transaction open, so
    // the rows before and after the bad one can still be committed.
    sql("CREATE TRIGGER reject_bad BEFORE INSERT ON history WHEN NEW.server_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'rejected by test'); END");

    vesk_test::LogCapture logs;
    auto applied =
        config::apply_sync_page(conn(), {received("first", 20), received("bad", 20), received("known", 20)}, 42);
    ASSERT_TRUE(applied) << applied.error();
    // Counts the rows merged, not the length of the page: \"first\" and \"known\" out of three.
    EXPECT_EQ(*applied, 2u);
    EXPECT_EQ(rows_with("first"), 1);
    EXPECT_EQ(rows_with("bad"), 0);
    EXPECT_EQ(stored("known")->text, "service words");
    EXPECT_EQ(config::read_sync_cursor(conn()), 42);
    EXPECT_EQ(logs.matching("[sync] apply failed for bad: apply insert: rejected by test").size(), 1u);
    // One matcher in ElementsAre also means exactly one failure line for the page, logged as a
    // warning.
    EXPECT_THAT(logs.matching("[sync] apply failed"), ElementsAre(HasSubstr("[vesk_lib::config][WARN]")));
}

TEST_F(HistorySync, AFailedCursorWriteRollsTheWholePageBack) {
    add({.server_id = "known", .updated_at = 10});
    // Written before the trigger exists, so the checks have an earlier cursor to find again after
    // the rollback.
    ASSERT_TRUE(config::write_sync_cursor(conn(), 3));
    sql("CREATE TRIGGER refuse_cursor BEFORE INSERT ON config WHEN NEW.key = 'sync_cursor' "
        "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END");
    // One row for each path: a plain insert, an overwrite of an existing row, and the insert of a
    // deleted row. The rollback has to undo all three.
    const std::vector<SnippetRow> page = {received("fresh", 20), received("known", 20),
                                          received("tombstone", 20, 15)};

    auto applied = config::apply_sync_page(conn(), page, 7);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "set_sync_cursor: cursor refused");
    EXPECT_EQ(rows_with("fresh"), 0);
    EXPECT_EQ(rows_with("tombstone"), 0);
    // The merge of this row had already happened when the cursor was refused. Text and push flag
    // both return, otherwise the local change would be lost without having been pushed.
    EXPECT_EQ(stored("known")->text, "local words");
    EXPECT_EQ(pending("known"), 1);
    EXPECT_EQ(config::read_sync_cursor(conn()), 3);
    // sqlite3_get_autocommit gives a nonzero value when no transaction is open. One left behind
    // would swallow the caller's later writes until someone ended it.
    EXPECT_NE(sqlite3_get_autocommit(conn().raw()), 0) << "the page's transaction was left open";

    sql("DROP TRIGGER refuse_cursor");
    // The same page goes through in full once the cursor can be written, so a failed page can
    // simply be fetched and applied again.
    applied = config::apply_sync_page(conn(), page, 7);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, 3u);
    EXPECT_EQ(config::read_sync_cursor(conn()), 7);
}

TEST_F(HistorySync, APageNeverEndsATransactionItDidNotStart) {
    sql("BEGIN");
    add({.server_id = "caller"});
    // SQLite refuses a BEGIN inside an open transaction, so the page cannot start its own. It has
    // to fail there without rolling back, because the open transaction belongs to the caller.
    auto applied = config::apply_sync_page(conn(), {received("pulled", 20)}, 5);
    ASSERT_FALSE(applied);
    EXPECT_THAT(applied.error(), StartsWith("apply page: "));
    // COMMIT is an error when no transaction is open, so this also proves that the caller's one
    // survived the failed page.
    sql("COMMIT");
    EXPECT_EQ(rows_with("caller"), 1);
    EXPECT_EQ(rows_with("pulled"), 0);
}

TEST_F(HistorySync, AnEmptyPageStillMovesTheCursor) {
    auto applied = config::apply_sync_page(conn(), {}, 11);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, 0u);
    EXPECT_EQ(config::read_sync_cursor(conn()), 11);

    // Without a cursor in the call the stored one stays as it is; it is not reset to zero.
    ASSERT_TRUE(config::apply_sync_page(conn(), {}, std::nullopt));
    EXPECT_EQ(config::read_sync_cursor(conn()), 11);
}

TEST_F(HistorySync, ADeletedRowThatFailsToMergeStillErasesTombstones) {
    // A tombstone whose content was never blanked, say by an interrupted erase.
    add({.server_id = "old", .text = "secret", .deleted_at = 50, .lang = "en"});
    sql("CREATE TRIGGER reject_bad BEFORE INSERT ON history WHEN NEW.server_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'rejected by test'); END");

    // The page's only row is a deleted one, and its insert is rejected, so nothing is applied.
    // Seeing a deleted row is enough to trigger the erasing, which then reaches an unrelated older
    // tombstone.
    auto applied = config::apply_sync_page(conn(), {received("bad", 60, 60)}, std::nullopt);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, 0u);
    // The row itself stays as a tombstone; only its content goes.
    EXPECT_EQ(stored("old")->text, "");
    EXPECT_EQ(stored("old")->lang, std::nullopt);
}

// ---- confirming pushed rows ----

TEST_F(HistorySync, DeletesConfirmedByASlowerServiceClockNoLongerStarveLaterChanges) {
    // The local clock is a minute ahead of the service's: every delete the
    // service confirms carries a time before the row's own updated_at.
    constexpr std::int64_t t = 1'700'000'000'000;
    sql("BEGIN");
    for (int i = 0; i < 100; ++i)
        add({.server_id = "gone-" + std::to_string(i), .text = "", .updated_at = t + i, .deleted_at = t + i});
    sql("COMMIT");
    // Newer than all hundred deletes, so a list limited to 100 cannot reach it until some of them
    // are confirmed.
    add({.server_id = "later-edit", .updated_at = t + 1'000});

    auto listed = config::pending_sync_rows(conn(), 100);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 100u);
    for (const SnippetRow& row : *listed) {
        ASSERT_TRUE(row.deleted_at);
        // Confirms with the time the row was listed with, not one supplied by the service, so a
        // difference between the clocks has no effect.
        ASSERT_TRUE(config::mark_pushed(conn(), row.id, row.updated_at));
    }

    // Had the confirmed deletes stayed pending, they would fill the limit again on each pass and
    // this edit would never be sent.
    EXPECT_THAT(listed_ids(100), ElementsAre("later-edit"));
}

TEST_F(HistorySync, ARowEditedAfterItWasListedStaysPending) {
    // Whatever time the service answers with (its clock may be behind or far
    // ahead of the edit), the edit made meanwhile must go out next pass.
    {
        add({.server_id = "edited", .updated_at = 1'000});
        auto listed = config::pending_sync_rows(conn(), 100);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u);
        // The time of the version that was pushed, 1'000. It identifies that version when the
        // confirmation arrives.
        const std::int64_t listed_at = (*listed)[0].updated_at;

        // The user edits the row while its push is with the service.
        sql("UPDATE history SET text = 'edited', updated_at = 1005 WHERE server_id = 'edited'");
        // The row now carries 1'005, so confirming 1'000 succeeds without clearing the flag.
        // Clearing it by id alone would lose the edit.
        ASSERT_TRUE(config::mark_pushed(conn(), "edited", listed_at));

        EXPECT_EQ(pending("edited"), 1);
        auto again = config::pending_sync_rows(conn(), 100);
        ASSERT_TRUE(again);
        ASSERT_EQ(again->size(), 1u);
        EXPECT_EQ((*again)[0].text, "edited");
        EXPECT_EQ((*again)[0].updated_at, 1'005);

        // Its next push is confirmed.
        ASSERT_TRUE(config::mark_pushed(conn(), "edited", 1'005));
        // Now the confirmed time equals the stored 1'005, and the flag is cleared.
        EXPECT_EQ(pending("edited"), 0);
        sql("DELETE FROM history");
    }
}

TEST_F(HistorySync, MarkPushedOnAnUnknownRowIsNoErrorAndAFailureIsNamed) {
    // Confirming an id with no row changes nothing and counts as success, so a row removed during
    // its push causes no error.
    EXPECT_TRUE(config::mark_pushed(conn(), "nobody", 1));

    add({.server_id = "r"});
    sql("CREATE TRIGGER frozen BEFORE UPDATE ON history BEGIN SELECT RAISE(ABORT, 'history is frozen'); END");
    // 2'000 is the default updated_at of the row, so the confirmation matches and really tries the
    // update that the trigger refuses.
    auto marked = config::mark_pushed(conn(), "r", 2'000);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), "mark_pushed: history is frozen");
    EXPECT_EQ(pending("r"), 1);
}

// ---- the pull cursor ----

TEST_F(HistorySync, CursorReadsOnlyASignedDecimalAndEverythingElseAsZero) {
    EXPECT_EQ(config::read_sync_cursor(conn()), 0);  // never written

    struct Case {
        const char* stored;
        std::int64_t read;
    };
    // The whole value has to be one number with at most one sign; blanks, trailing letters and a
    // decimal point make it 0. Both 64-bit limits are read exactly, and one step beyond either
    // gives 0 instead of being clamped to the limit.
    const Case cases[] = {
        {"12", 12},
        {"-5", -5},
        {"+7", 7},
        {"007", 7},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"+-3", 0},
        {"12a", 0},
        {" 12", 0},
        {"1.5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Goes around write_sync_cursor to store text that function would not produce. OR REPLACE
        // overwrites the value of the case before.
        auto done = conn().execute("INSERT OR REPLACE INTO config (key, value) VALUES ('sync_cursor', ?1)",
                                   std::string(c.stored));
        ASSERT_TRUE(done);
        EXPECT_EQ(config::read_sync_cursor(conn()), c.read);
    }
}

TEST_F(HistorySync, CursorIsWrittenAsDecimalText) {
    for (std::int64_t cursor : {std::int64_t{0}, std::int64_t{42}, std::int64_t{-42},
                                std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(cursor);
        ASSERT_TRUE(config::write_sync_cursor(conn(), cursor));
        EXPECT_EQ(config::read_sync_cursor(conn()), cursor);
        // Reading the value back is not enough, because the reader would also accept \"+42\" or
        // \"042\". This pins the exact text and its storage type.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key = 'sync_cursor' AND typeof(value) = 'text' "
                         "AND value = '" + std::to_string(cursor) + "'"),
                  1);
    }
}

}  // namespace
