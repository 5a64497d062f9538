// The history commands through the dispatcher: the list and count, deletes
// taken back within the undo time, and the shared-recordings notice.
#include "commands/history_commands.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "commands/history_erase.h"
#include "support/history_fixture.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using HistoryCommands = vesk_test::HistoryFixture;

namespace {

// An entry without a text comes out as "?", so a missing field shows up as a mismatch in the
// comparison.
std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.value("text", "?"));
    return out;
}

}  // namespace

TEST_F(HistoryCommands, GetHistoryAnswersLiveRowsNewestFirstUpToTheLimit) {
    // These 104 rows and "newest" below make 105 live rows, five more than the default limit of
    // 100. The clock moves 1 ms after each row so that neighbours don't share a creation time and
    // newest first has one right answer.
    for (int i = 0; i < 104; ++i) {
        add("row " + std::to_string(i));
        clock->advance(1ms);
    }
    const auto staged_row = add("staged");
    clock->advance(1ms);
    const auto deleted_row = add("deleted");
    clock->advance(1ms);
    add("newest");
    // Both marks are set by SQL, not through the commands, so no erase thread starts. The two rows
    // lie between "row 103" and "newest", so either of them slipping through would displace "row
    // 103" from second place.
    sql("UPDATE history SET delete_staged_at = 1 WHERE id = " + std::to_string(staged_row) +
        "; UPDATE history SET deleted_at = 1 WHERE id = " + std::to_string(deleted_row));

    struct Case {
        const char* name;
        Json args;
        std::size_t rows;
    };
    // A missing limit and a null one both mean 100, while 0 is taken literally and gives an empty
    // list. With 500 all 105 live rows come back, so 100 is a default and not a ceiling.
    const Case cases[] = {
        {"no limit", Json::object(), 100},
        {"null limit", {{"limit", nullptr}}, 100},
        {"zero", {{"limit", 0}}, 0},
        {"three", {{"limit", 3}}, 3},
        {"more than there are", {{"limit", 500}}, 105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json list = call("get_history", c.args);
        ASSERT_TRUE(list.is_array()) << list.dump();
        // A failed ASSERT ends the whole test, not just this case, which keeps the index reads
        // below within the list.
        ASSERT_EQ(list.size(), c.rows);
        const auto texts = texts_of(list);
        for (const auto& t : texts) EXPECT_TRUE(t != "staged" && t != "deleted") << t;
        if (!texts.empty()) {
            EXPECT_EQ(texts[0], "newest");
        }
        if (texts.size() > 2) {
            EXPECT_EQ(texts[1], "row 103");
        }
    }
    EXPECT_EQ(call("history_count"), 105);
    // A negative limit is refused: the answer is then an object with an "error" text in place of
    // the list.
    EXPECT_THAT(call("get_history", {{"limit", -1}})["error"].get<std::string>(), HasSubstr("invalid value"));
}

TEST_F(HistoryCommands, EntriesLeaveOutTheLabelAndRawTextTheyLack) {
    const auto plain = add("plain");
    clock->advance(1ms);
    const auto labelled = add("hola", "en-es");
    sql("UPDATE history SET raw_transcript = 'um hola' WHERE id = " + std::to_string(labelled));
    const Json list = call("get_history");
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : list[0].items()) keys.push_back(key);
    // Comparing vectors checks the order of the keys as well as their presence. The labelled row
    // was added later and is therefore list[0].
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "created_at", "translation_pair", "raw_transcript",
                                              "server_id", "source", "updated_at"}));
    EXPECT_EQ(list[0]["id"], labelled);
    keys.clear();
    for (const auto& [key, value] : list[1].items()) keys.push_back(key);
    // The label and the raw text are left out altogether, not sent as null. The server id, the
    // source and the update time stay even for a row that was only added locally.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "created_at", "server_id", "source", "updated_at"}));
    EXPECT_EQ(list[1]["id"], plain);
}

TEST_F(HistoryCommands, ClearThenUndoWithinTheTimeBringsEveryRowBack) {
    for (const char* t : {"a", "b", "c"}) add(t);
    EXPECT_EQ(call("clear_history"), 3);
    EXPECT_EQ(call("history_count"), 0);
    EXPECT_EQ(call("get_history"), Json::array());
    // The 1 stands for the erase thread that clear_history started. It has to be asleep before the
    // clock moves, or its 11 seconds would be counted from a later moment.
    advance_with_sleepers(1, 9s);
    EXPECT_EQ(call("undo_history_delete"), 3);
    EXPECT_EQ(call("history_count"), 3);
    // An undo with nothing staged is no error; it answers 0.
    EXPECT_EQ(call("undo_history_delete"), 0) << "nothing is staged any more";

    clock->advance(2s);  // the erase thread wakes at second 11 and finds nothing
    settle(0);
    // The undo doesn't stop the sleeping thread, so the rows are counted again after its wake:
    // still three live and none erased.
    EXPECT_EQ(call("history_count"), 3);
    EXPECT_EQ(erased(), 0);
}

TEST_F(HistoryCommands, TwoDeletesFiveSecondsApartLeaveOnlyTheSecondUndoable) {
    const auto a = add("a");
    clock->advance(1ms);
    const auto b = add("b");
    clock->advance(1ms);
    add("c");
    // A single delete answers null, unlike clear_history, which answers the number of rows.
    EXPECT_EQ(call("delete_history_entry", {{"id", a}}), nullptr);
    advance_with_sleepers(1, 5s);
    EXPECT_EQ(call("delete_history_entry", {{"id", b}}), nullptr);
    EXPECT_EQ(erased(), 1) << "the first delete became final at the second";

    // The overtaken thread isn't cancelled, so two are asleep here. The first was due at 0 + 11
    // seconds and the second is due at 5 + 11 = 16, which is why one sleeper remains after this
    // step.
    advance_with_sleepers(2, 6s);  // second 11: the first thread wakes and does nothing
    settle(1);
    EXPECT_EQ(staged(), 1);
    clock->advance(4s);  // second 15, one before the second thread's time
    // Only "b" comes back. "a" became final at second 5, although its own 11 seconds had not yet
    // run out.
    EXPECT_EQ(call("undo_history_delete"), 1);
    EXPECT_EQ(texts_of(call("get_history")), (std::vector<std::string>{"c", "b"}));
    // At second 16 the second thread wakes after the undo and must find nothing to erase, so "b"
    // and "c" both stay.
    clock->advance(1s);
    settle(0);
    EXPECT_EQ(call("history_count"), 2);
}

TEST_F(HistoryCommands, ADeleteOfNoLiveRowStillStartsItsThread) {
    const auto a = add("a");
    const auto gone = add("gone");
    sql("UPDATE history SET deleted_at = 1 WHERE id = " + std::to_string(gone));
    ASSERT_EQ(call("delete_history_entry", {{"id", a}}), nullptr);
    // The three ids are one that never existed, one already deleted, and "a" itself. The first
    // round makes the staged "a" final, so by the third round "a" is no live row either and
    // nothing is staged in any round.
    for (const std::int64_t id : {std::int64_t{424242}, gone, a}) {
        SCOPED_TRACE(id);
        // The counter belongs to the process and keeps its value between tests, so it is read
        // afresh in each round and only the step of one is checked.
        const auto before = lib::HISTORY_DELETE_GENERATION.load();
        EXPECT_EQ(call("delete_history_entry", {{"id", id}}), nullptr);
        EXPECT_EQ(lib::HISTORY_DELETE_GENERATION.load(), before + 1);
        EXPECT_EQ(staged(), 0);
    }
    EXPECT_EQ(call("undo_history_delete"), 0);
    EXPECT_EQ(call("history_count"), 0) << "the first delete became final at the next one";
}

TEST_F(HistoryCommands, StoreFailuresAreAnsweredWithTheirTexts) {
    add("a");
    ASSERT_EQ(call("clear_history"), 1);
    // The trigger fires only when the staging mark is cleared while the row stays undeleted, which
    // is what an undo does. Staging sets the mark and a commit sets deleted_at, so neither is
    // blocked.
    sql("CREATE TRIGGER no_undo BEFORE UPDATE OF delete_staged_at ON history "
        "WHEN NEW.delete_staged_at IS NULL AND NEW.deleted_at IS NULL BEGIN SELECT RAISE(ABORT, 'locked'); END");
    EXPECT_EQ(call("undo_history_delete"), error("history undo delete: locked"));
    // The failed undo changed nothing: the row is still staged and can be taken back later.
    EXPECT_EQ(staged(), 1);

    sql("DROP TRIGGER no_undo; DROP TABLE history");
    EXPECT_EQ(call("get_history"), error("history prepare: no such table: history"));
    EXPECT_EQ(call("history_count"), error("history count: no such table: history"));
    // Both deletes first make earlier staged rows final and only then stage their own. Without the
    // table they already fail in that first step, hence "commit delete" in the text and not "stage
    // delete".
    EXPECT_EQ(call("clear_history"), error("history commit delete: no such table: history"));
    EXPECT_EQ(call("delete_history_entry", {{"id", 1}}), error("history commit delete: no such table: history"));
}

TEST_F(HistoryCommands, TheRecordingsNoticeShowsWhileSharedAndNotAcknowledged) {
    const Json notice = std::string(lib::k_recordings_notice_text);
    struct Case {
        const char* name;
        std::optional<const char*> share;  // the stored share_recordings
        std::optional<const char*> seen;   // the stored recordings_notice_seen
        Json answer;
    };
    // A missing share_recordings counts as shared, so a fresh config shows the notice. Only the
    // exact text "true" counts as acknowledged; "yes" still shows it.
    const Case cases[] = {
        {"fresh", std::nullopt, std::nullopt, notice},
        {"shared", "true", std::nullopt, notice},
        {"not shared", "false", std::nullopt, nullptr},
        {"acknowledged", "true", "true", nullptr},
        {"seen row of another text", "true", "yes", notice},
        {"not shared, acknowledged", "false", "true", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows are removed first, because nullopt in a case means that the row is absent, not
        // that it keeps the value of the case before.
        sql("DELETE FROM config WHERE key IN ('share_recordings', 'recordings_notice_seen')");
        if (c.share) sql(std::string("INSERT INTO config (key, value) VALUES ('share_recordings', '") + *c.share + "')");
        if (c.seen) sql(std::string("INSERT INTO config (key, value) VALUES ('recordings_notice_seen', '") + *c.seen + "')");
        EXPECT_EQ(call("recordings_notice"), c.answer);
    }
}

TEST_F(HistoryCommands, AcknowledgingTheNoticeHoldsUntilTheFlagIsWiped) {
    sql("INSERT OR REPLACE INTO config (key, value) VALUES ('share_recordings', 'false')");
    EXPECT_EQ(call("ack_recordings_notice"), nullptr) << "the flag is written whatever is shared";
    // Sharing is switched on after the acknowledgement so that the null below can only come from
    // the flag. With sharing still off the answer would be null in any case.
    sql("UPDATE config SET value = 'true' WHERE key = 'share_recordings'");
    EXPECT_EQ(call("recordings_notice"), nullptr);
    sql("DELETE FROM config WHERE key = 'recordings_notice_seen'");  // what the account wipe does
    EXPECT_EQ(call("recordings_notice"), std::string(lib::k_recordings_notice_text));

    // The flag row was deleted above, so acknowledging again has to insert it and runs into this
    // trigger. The failure is answered as an error and not swallowed.
    sql("CREATE TRIGGER no_flag BEFORE INSERT ON config BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    EXPECT_EQ(call("ack_recordings_notice"), error("set flag: read-only"));
}
