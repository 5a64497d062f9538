// Saving takes, pruning the folder, the release of a take's upload record and
// the backfill, against a real config.db and real files.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/encoder.h"
#include "recordings_fixture.h"
#include "support/log_capture.h"
#include "util/ulid.h"

using namespace vesk_lib;
namespace fs = std::filesystem;

namespace {

// A sine of amplitude 0.3 with a period of about 31 samples. The same n gives the same samples, so
// a test can encode them again and compare bytes.
std::vector<float> tone(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.2f);
    return s;
}

// The folder must exist, or directory_iterator throws. The set keeps the names sorted, which
// set_difference in the pruning test relies on.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class SavedTakes : public vesk_test::RecordingsTest {};

}  // namespace

TEST_F(SavedTakes, SaveWritesTheEncodedTakeNamedAfterTheMillisecond) {
    vesk_test::LogCapture logs;
    const auto samples = tone(16000);
    auto path = recordings::save_take_recording(app(), samples, 16000, 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, folder() / "rec-1700000000000.ogg");
    // The expected bytes come from encoding the same samples separately, so the file must hold the
    // encoder's output with nothing added or cut.
    auto want = audio::capture::encode_ogg_opus(samples, 16000, 1);
    ASSERT_TRUE(want);
    const std::string bytes = vesk_test::read_file(*path);
    EXPECT_EQ(bytes, std::string(want->begin(), want->end()));
    EXPECT_EQ(logs.matching("[rec-log] saved " + path->string() + " (" + std::to_string(bytes.size()) + " bytes)").size(),
              1u);

    // The manual clock moves only when told, so 7 ms later means exactly ...007 in the name.
    clock->advance(std::chrono::milliseconds(7));
    auto second = recordings::save_take_recording(app(), samples, 16000, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename(), "rec-1700000000007.ogg");
}

TEST_F(SavedTakes, TakesSavedInOneMillisecondAreBothKeptWhole) {
    // What a run cut off while writing left: an old unfinished file, and a
    // recent one another run may still be writing.
    fs::create_directories(folder());
    const fs::path left_behind = folder() / ".rec-1699999000000.a1b2c3.tmp";
    const fs::path being_written = folder() / ".rec-1700000000000.d4e5f6.tmp";
    vesk_test::write_file(left_behind, "half a take");
    vesk_test::write_file(being_written, "half a take");
    // Turns Unix milliseconds into the file clock's time, which last_write_time takes and whose
    // epoch need not be the Unix one.
    const auto at = [](std::int64_t unix_ms) {
        return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
            std::chrono::milliseconds(unix_ms)));
    };
    // Set after the writes, which stamp the files with the real time. Measured against the manual
    // clock, one file is an hour old and the other one second old.
    fs::last_write_time(left_behind, at(1'700'000'000'000 - 3'600'000));
    fs::last_write_time(being_written, at(1'700'000'000'000 - 1'000));

    const auto first = tone(16000);
    const auto second = tone(8000);
    auto a = recordings::save_take_recording(app(), first, 16000, 1);
    // The clock has not moved since the first save, so the name for this millisecond is taken and
    // the second take must move on to ...001 instead of overwriting the first. The two takes
    // differ in length, so a mix-up would show in the bytes.
    auto b = recordings::save_take_recording(app(), second, 16000, 1);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->filename(), "rec-1700000000000.ogg");
    EXPECT_EQ(b->filename(), "rec-1700000000001.ogg");
    for (const auto& [path, samples] : {std::pair{*a, first}, std::pair{*b, second}}) {
        auto want = audio::capture::encode_ogg_opus(samples, 16000, 1);
        ASSERT_TRUE(want);
        EXPECT_EQ(vesk_test::read_file(path), std::string(want->begin(), want->end())) << path;
    }
    // The exact set proves three things: the hour-old unfinished file was removed, the
    // one-second-old one was left for its writer, and neither save left a temporary file of its
    // own.
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"rec-1700000000000.ogg", "rec-1700000000001.ogg",
                                                         being_written.filename().string()}));
}

TEST_F(SavedTakes, SaveFailsWithoutAFileWhenTheFolderCannotBeMade) {
    // A plain file at the folder's path makes creating the directory fail. The log check stops at
    // "failed: " because the system's own message follows.
    vesk_test::write_file(folder(), "a file where the folder should be");
    vesk_test::LogCapture logs;
    EXPECT_FALSE(recordings::save_take_recording(app(), tone(1600), 16000, 1));
    EXPECT_TRUE(logs.contains("[rec-log] mkdir " + folder().string() + " failed: "));
}

TEST_F(SavedTakes, PruningKeepsTheNewest500AndEveryTakeStillToBeRetried) {
    // Numbers of the files there before the save; the save writes rec-1700000000000.ogg.
    struct Case {
        const char* name;
        int numbered;                    // rec-1600000000000.ogg, +1, ...
        std::vector<std::string> extra;  // other files in the folder
        std::vector<int> retried;        // indexes of numbered files waiting in the retry queue
        std::vector<std::string> gone;   // what the save removes
    };
    // These numbers all have 13 digits, so sorting by name is sorting by time, and all are below
    // 1700000000000, so the new take is the newest.
    auto numbered = [](int i) { return "rec-" + std::to_string(1'600'000'000'000 + i) + ".ogg"; };
    // The limit counts the new take: 499 + 1 = 500 removes none, 500 + 1 = 501 removes one. Only
    // rec-*.ogg names count, even rec-.ogg without a number. Takes waiting for a retry count too
    // but are passed over: 502 + 1 = 503 is three too many, and with 0 and 2 protected the next
    // smallest, 1, 3 and 4, go.
    const Case cases[] = {
        {"500 after the save: none removed", 499, {}, {}, {}},
        {"501 after the save: the smallest name goes", 500, {}, {}, {numbered(0)}},
        {"other files do not count", 500, {"notes.txt", "rec-1.wav", "take-1.ogg"}, {}, {numbered(0)}},
        {"a name that does not parse counts and sorts first", 499, {"rec-.ogg"}, {}, {"rec-.ogg"}},
        {"takes in the retry queue are skipped", 502, {}, {0, 2}, {numbered(1), numbered(3), numbered(4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder and one database, so files and retry rows of the previous
        // case must go first or they would change the counts.
        fs::remove_all(folder());
        sql("DELETE FROM dictation_retries");
        for (int i = 0; i < c.numbered; ++i) put_take(numbered(i));
        for (const auto& e : c.extra) put_take(e);
        for (int i : c.retried) {
            auto queued = on_db([&](db::Connection& conn) {
                // The retry row holds the full path, built as folder / name; that is how a file is
                // recognised as still needed.
                return config::queue_retry(conn, (folder() / numbered(i)).string(), std::nullopt, 1000);
            });
            ASSERT_TRUE(queued);
        }
        auto before = names_in(folder());

        vesk_test::LogCapture logs;
        auto saved = recordings::save_take_recording(app(), tone(1600), 16000, 1);
        ASSERT_TRUE(saved);

        auto after = names_in(folder());
        std::vector<std::string> removed;
        // Gives the names in before that are missing from after. The new take is not in before, so
        // it cannot appear here and is checked on its own below.
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
        std::vector<std::string> want = c.gone;
        // removed comes out sorted, so the expected names must be sorted too.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(removed, want);
        EXPECT_TRUE(after.contains(saved->filename().string()));
        // The count catches a log line for a file that was not removed, which the checks for each
        // name would miss.
        EXPECT_EQ(logs.matching("[rec-log] pruned ").size(), c.gone.size());
        for (const auto& g : c.gone) EXPECT_TRUE(logs.contains("[rec-log] pruned " + (folder() / g).string()));
    }
}

TEST_F(SavedTakes, PruningNeverRemovesTheTakeJustSavedWhenTheClockIsBehind) {
    // All 500 files carry later times than the clock, so the new take has the smallest name and
    // would be the first to go. The next smallest, rec-1800000000000.ogg, must go in its place:
    // 501 - 1 = 500 remain.
    for (int i = 0; i < 500; ++i) put_take_at(1'800'000'000'000 + i);
    auto saved = recordings::save_take_recording(app(), tone(1600), 16000, 1);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(fs::exists(*saved));
    EXPECT_FALSE(fs::exists(folder() / "rec-1800000000000.ogg"));
    EXPECT_EQ(names_in(folder()).size(), 500u);
}

TEST_F(SavedTakes, ReleaseQueuesOneRowByWhatTheTakeBecame) {
    struct Case {
        const char* name;
        bool share;
        enum { NoRow, RowWithoutServerId, RowWithServerId } history;
        std::optional<std::string> reason;  // written by the pipeline
        std::string want_kind;              // empty: nothing queued
        std::string want_reason;
    };
    // With sharing off nothing is queued, whatever else is known. With sharing on, a history row
    // that has a server id makes the take a "snippet", which keeps its reason if there is one and
    // otherwise has none. A missing row or a row without a server id makes it "failed", and there
    // a missing reason becomes "error".
    const Case cases[] = {
        {"sharing off", false, Case::RowWithServerId, "paste_failed", "", ""},
        {"no history row, no reason", true, Case::NoRow, std::nullopt, "failed", "error"},
        {"no history row keeps its reason", true, Case::NoRow, "no_speech", "failed", "no_speech"},
        {"history row without server id", true, Case::RowWithoutServerId, std::nullopt, "failed", "error"},
        {"history row with server id", true, Case::RowWithServerId, "paste_failed", "snippet", "paste_failed"},
        {"snippet without a reason gets none", true, Case::RowWithServerId, std::nullopt, "snippet", ""},
    };
    // No case sets the language on the upload, so the "de" expected in the metadata must come from
    // this setting.
    set_language("de");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM recording_uploads; DELETE FROM history");
        set_share(c.share);
        clock->set_wall_ms(vesk_test::k_start_ms);
        const fs::path take = put_take_at(vesk_test::k_start_ms);
        std::optional<std::int64_t> row;
        if (c.history != Case::NoRow) row = history_row(vesk_test::k_start_ms + 900);
        // The insert gives the row a server id, so this case has to take it away again.
        if (c.history == Case::RowWithoutServerId) sql("UPDATE history SET server_id = NULL");
        const std::string sid = row && c.history == Case::RowWithServerId ? server_id(*row) : "";

        {
            // history_row left the clock at +900. The metadata expects recorded_at at +5, so it
            // must come from the clock and not from the file name, which says +0.
            clock->set_wall_ms(vesk_test::k_start_ms + 5);
            // The inner block matters: the upload queues its row when it is destroyed at the
            // closing brace, so the queue must still be empty inside the block and is read after
            // it.
            recordings::TakeUpload upload(app(), take);
            upload.set_int("duration_ms", 1234);
            if (c.reason) upload.set_outcome_reason(*c.reason);
            if (row) upload.set_history_row(*row);
            EXPECT_TRUE(queue_rows().empty()) << "queued before the release";
        }

        auto rows = queue_rows();
        EXPECT_TRUE(fs::exists(take));
        if (c.want_kind.empty()) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].path, take.string());
        EXPECT_EQ(rows[0].kind, c.want_kind);
        EXPECT_EQ(rows[0].hint, std::nullopt);
        EXPECT_EQ(rows[0].attempts, 0);
        EXPECT_EQ(rows[0].next_try, 0);
        if (c.want_kind == "snippet") {
            // A snippet is queued under the server id of its history row. A failed take has no
            // such id and gets a ULID, so only its form can be checked.
            EXPECT_EQ(rows[0].item_id, sid);
        } else {
            EXPECT_TRUE(ulid::is_valid(rows[0].item_id)) << rows[0].item_id;
        }

        nlohmann::json want = {{"app_version", "1.10.18"}, {"platform", "windows"}, {"source", "mac"},
                               {"recorded_at", vesk_test::k_start_ms + 5}, {"duration_ms", 1234},
                               {"language_setting", "de"}};
        if (!c.want_reason.empty()) want["reason"] = c.want_reason;
        // Compared as text. nlohmann::json keeps object keys sorted, so the order in which they
        // are listed here does not matter, but an extra or missing key fails.
        EXPECT_EQ(rows[0].meta, want.dump());
    }
}

TEST_F(SavedTakes, ReleaseHappensOnceAndLeavesAQueuedPathAlone) {
    set_share(true);
    const fs::path take = put_take_at(vesk_test::k_start_ms);
    // The path is in the queue before the upload is released. The release must not replace this
    // row, so its kind and metadata serve as markers.
    enqueue(take.string(), "backfill", "rec-1700000000000", std::nullopt, R"({"queued":"first"})");
    {
        recordings::TakeUpload first(app(), take);
        first.set_text("language_setting", "fr");
        // After the move two objects reach the end of the block, and the one now holding the take
        // has also been passed to process_recordings_queue twice. All of this together must leave
        // the single row from before.
        recordings::TakeUpload moved(std::move(first));
        recordings::process_recordings_queue(moved);
        recordings::process_recordings_queue(moved);
    }
    auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "backfill");
    EXPECT_EQ(rows[0].meta, R"({"queued":"first"})");

    // A second take of another path is queued with the language the pipeline wrote.
    const fs::path other = put_take_at(vesk_test::k_start_ms + 1);
    {
        recordings::TakeUpload upload(app(), other);
        // Text set on the upload wins over the value that would otherwise be filled in for the
        // same key.
        upload.set_text("language_setting", "fr");
    }
    rows = queue_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].meta.find(R"("language_setting":"fr")"), std::string::npos) << rows[1].meta;

    // Without a path nothing is queued.
    { recordings::TakeUpload upload(app(), std::nullopt); }
    EXPECT_EQ(queue_rows().size(), 2u);
}

TEST_F(SavedTakes, AFailedInsertIsLoggedAndTheTakeIsNotQueued) {
    set_share(true);
    // The trigger makes every insert into the table fail with a known message, which the log must
    // carry after "enqueue upload: ". The release runs as the temporary block ends, so the failure
    // shows up in the log and not as a result the caller could check.
    sql("CREATE TRIGGER no_uploads BEFORE INSERT ON recording_uploads BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    vesk_test::LogCapture logs;
    { recordings::TakeUpload upload(app(), put_take_at(vesk_test::k_start_ms)); }
    EXPECT_TRUE(queue_rows().empty());
    EXPECT_TRUE(logs.contains("[recordings] queue failed: enqueue upload: disk full"));
}

TEST_F(SavedTakes, BackfillQueuesParsedFilesMatchedToTheirHistoryRows) {
    // Matched by time: the earliest live row from the file's time to 20 s later.
    const std::int64_t t1 = 1'700'000'000'000;
    // For the file at t1 the row 1 ms earlier is out, the one at +2000 is deleted, and +5000 beats
    // +6000 as the earliest left. The files' times lie 100 s apart, so a 20 s window cannot reach
    // another file's rows.
    history_row(t1 - 1);                          // before the file
    const auto deleted = history_row(t1 + 2'000);  // deleted rows never match
    sql("UPDATE history SET deleted_at = 1 WHERE id = " + std::to_string(deleted));
    const auto by_time = history_row(t1 + 5'000);
    history_row(t1 + 6'000);
    // Matched by path, though created far from the file's time.
    const std::int64_t t2 = 1'700'000'100'000;
    // At +90000 this row is far outside the window, so only the path stored in its recording
    // column, set below, can link it to the file.
    const auto by_path = history_row(t2 + 90'000);
    // Too late for the window (20 s, both ends included).
    const std::int64_t t3 = 1'700'000'200'000;
    history_row(t3 + 20'001);
    const std::int64_t t4 = 1'700'000'300'000;
    const auto at_edge = history_row(t4 + 20'000);

    // Files are created out of time order, while the rows are expected with the lowest time first.
    put_take("rec-" + std::to_string(t3) + ".ogg");
    const fs::path f2 = put_take("rec-" + std::to_string(t2) + ".ogg");
    sql("UPDATE history SET recording = '" + f2.string() + "' WHERE id = " + std::to_string(by_path));
    put_take("rec-" + std::to_string(t1) + ".ogg");
    put_take("rec-" + std::to_string(t4) + ".ogg");
    // The sign is accepted and the number reads as 42. The item id and file_name are then built
    // from the number, as rec-42, while the queued path keeps the real name with the plus. Names
    // without digits, or with another prefix or extension, are skipped.
    put_take("rec-+42.ogg");
    for (auto* ignored : {"rec-abc.ogg", "rec-.ogg", "rec-+.ogg", "notes.txt", "rec-5.wav"}) put_take(ignored);

    const auto base = recordings::base_metadata("1.10.18");
    const auto count = on_db([&](db::Connection& c) { return recordings::backfill_recordings(c, folder(), base); });
    EXPECT_EQ(count, 5u);

    auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 5u);
    // hint is the server id of the matched history row, and delta is that row's creation time
    // minus the file's time. Without a match both are absent, and so are their metadata keys.
    struct Want {
        std::int64_t ms;
        std::optional<std::string> hint;
        std::optional<std::int64_t> delta;
    };
    const Want want[] = {
        {42, std::nullopt, std::nullopt},
        {t1, server_id(by_time), 5'000},
        {t2, server_id(by_path), 90'000},
        {t3, std::nullopt, std::nullopt},
        {t4, server_id(at_edge), 20'000},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(want[i].ms);
        const std::string name = "rec-" + std::to_string(want[i].ms) + ".ogg";
        EXPECT_EQ(rows[i].kind, "backfill");
        EXPECT_EQ(rows[i].item_id, "rec-" + std::to_string(want[i].ms));
        EXPECT_EQ(rows[i].hint, want[i].hint);
        nlohmann::json meta = base;
        meta["recorded_at"] = want[i].ms;
        meta["file_name"] = name;
        if (want[i].hint) {
            meta["hint_snippet_id"] = *want[i].hint;
            meta["hint_delta_ms"] = *want[i].delta;
        }
        EXPECT_EQ(rows[i].meta, meta.dump());
    }
    EXPECT_EQ(rows[0].path, (folder() / "rec-+42.ogg").string());

    // Running it again counts the ignored duplicates and changes nothing.
    EXPECT_EQ(on_db([&](db::Connection& c) { return recordings::backfill_recordings(c, folder(), base); }), 5u);
    EXPECT_EQ(queue_rows().size(), 5u);

    // A folder that does not exist counts as empty and gives 0, not an error.
    EXPECT_EQ(on_db([&](db::Connection& c) { return recordings::backfill_recordings(c, folder() / "missing", base); }),
              0u);
}
