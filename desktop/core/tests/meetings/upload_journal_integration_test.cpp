/*
 * Exercises the two files that uploading keeps on disk: a meeting's journal of upload steps and
 * the queue of meeting ids still to be deleted on the server. The journal tests write or append
 * lines and fold them back into one UploadJournalState, so damage to a line shows up as a
 * difference in that state. The queue tests follow the round of take, work and rewrite while
 * appends may come in between; the rewrite needs the very list that was taken, to tell old lines
 * from new ones. The WakeSignal tests cover how a sleeping task learns of new work or of a stop.
 */
#include "meetings/upload_journal.h"

#include <filesystem>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace uploader = vesk_lib::meetings::uploader;
using uploader::Channel;
using uploader::Up;
using uploader::UploadJournalState;
using vesk_test::read_file;
using vesk_test::TempDir;
using vesk_test::write_file;

// One journal text and the state it must fold to. Members left out of expected keep their
// defaults, so a case also shows that nothing else was set.
struct FoldCase {
    const char* name;
    std::string journal;  // empty: no file at all
    UploadJournalState expected;
};

// In the case of the bad lines just the final ended line may count. A seq of 4294967296 is one
// past the largest 32-bit value and has to be refused rather than wrap to 0, while 4294967295 in
// the case before it is still taken.
TEST(UploadJournal, FoldsTheLinesItCanReadInFileOrder) {
    const std::vector<FoldCase> cases = {
        {"no file", "", {}},
        {"a created line without lang clears the language",
         "{\"ev\":\"created\",\"lang\":\"en\"}\n{\"ev\":\"created\"}\n", {.created = true}},
        {"a lang line replaces the language",
         "{\"ev\":\"created\",\"lang\":\"en\"}\n{\"ev\":\"lang\",\"lang\":\"hi\"}\n",
         {.language = "hi", .created = true}},
        {"the last ok of a chunk wins, per track",
         "{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":4,\"ok\":true}\n"
         "{\"ev\":\"chunk\",\"ch\":\"them\",\"seq\":4,\"ok\":true}\n"
         "{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":4,\"ok\":false}\n",
         {.chunks = {{{Channel::me, 4}, false}, {{Channel::them, 4}, true}}}},
        {"tag last, unknown members, blanks after the object, CRLF and no final line feed",
         "{\"ch\":\"them\",\"seq\":4294967295,\"ok\":true,\"ev\":\"chunk\"}\r\n"
         "{\"ev\":\"ended\",\"note\":1} \t\r\n{\"ev\":\"gone\"}",
         {.chunks = {{{Channel::them, 4294967295u}, true}}, .ended = true, .gone = true}},
        {"bad lines are skipped one by one",
         "{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":1}\n"             // no ok
         "{\"ev\":\"paused\"}\n"                                  // unknown tag
         "{\"ev\":\"rejected\"} x\n"                              // text after the object
         "{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":-1,\"ok\":true}\n"   // seq out of range
         "{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":4294967296,\"ok\":true}\n"
         "{\"ev\":\"chunk\",\"ch\":\"both\",\"seq\":1,\"ok\":true}\n"
         "{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":2,\"ok\":true,\"ok\":false}\n"  // a member twice
         "{\"ev\":\"lang\"}\n"                                    // required lang missing
         "{\"ev\":\"lang\",\"lang\":5}\n"
         "{\"ev\":\"Ended\"}\n"                                   // tags are lower case
         "{\"lang\":\"en\"}\n"                                    // no tag
         "[\"created\"]\n"
         "\n"
         "{\"ev\":\"ended\"}\n",
         {.ended = true}},
        {"invalid UTF-8 costs its own line only",
         "{\"ev\":\"created\",\"lang\":\"hi+en\"}\n{\"ev\":\"lang\",\"lang\":\"\xff\"}\n"
         "{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":0,\"ok\":true}\n",
         {.language = "hi+en", .chunks = {{{Channel::me, 0}, true}}, .created = true}},
        {"flags stay set",
         "{\"ev\":\"rejected\"}\n{\"ev\":\"created\",\"lang\":null}\n", {.created = true, .rejected = true}},
        {"parked holds until the next confirmed step",
         "{\"ev\":\"created\"}\n{\"ev\":\"parked\"}\n{\"ev\":\"parked\",\"why\":1}\n", {.created = true, .parked = true}},
        {"a step after parked lifts it",
         "{\"ev\":\"parked\"}\n{\"ev\":\"chunk\",\"ch\":\"me\",\"seq\":1,\"ok\":true}\n",
         {.chunks = {{{Channel::me, 1}, true}}}},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A missing file has to read as an empty history, not as an error.
        if (!c.journal.empty()) write_file(dir / std::string(uploader::k_upload_file_name), c.journal);
        EXPECT_EQ(uploader::read_upload_state(dir.path()), c.expected);
    }
}

TEST(UploadJournal, AppendedRecordsAreWrittenCompactAndReadBack) {
    TempDir dir;
    // The text side pins the bytes on disk: the order of the members, no blanks, and no lang
    // member when a Created record has no language.
    const std::vector<std::pair<Up, std::string>> records = {
        {Up{Up::Created{"hi+en"}}, R"({"ev":"created","lang":"hi+en"})"},
        {Up{Up::Created{}}, R"({"ev":"created"})"},
        {Up{Up::Lang{"en"}}, R"({"ev":"lang","lang":"en"})"},
        {Up{Up::Chunk{Channel::me, 3, true}}, R"({"ev":"chunk","ch":"me","seq":3,"ok":true})"},
        {Up{Up::Chunk{Channel::them, 7, false}}, R"({"ev":"chunk","ch":"them","seq":7,"ok":false})"},
        {Up{Up::Ended{}}, R"({"ev":"ended"})"},
        {Up{Up::Rejected{}}, R"({"ev":"rejected"})"},
        {Up{Up::Gone{}}, R"({"ev":"gone"})"},
        {Up{Up::Parked{}}, R"({"ev":"parked"})"},
    };
    std::string expected_file;
    for (const auto& [record, line] : records) {
        ASSERT_TRUE(uploader::append_up(dir.path(), record).has_value());
        expected_file += line + "\n";
        EXPECT_EQ(uploader::parse_up(line), record) << line;
    }
    EXPECT_EQ(read_file(dir / std::string(uploader::k_upload_file_name)), expected_file);
    const UploadJournalState state = uploader::read_upload_state(dir.path());
    // The language goes from hi+en to none at the Created without one, then to en at the Lang
    // record, and no later record touches it.
    EXPECT_EQ(state.language, "en");
    EXPECT_TRUE(state.created && state.ended && state.rejected && state.gone);
}

TEST(UploadJournal, AnAppendAfterATornLineStartsALineOfItsOwn) {
    TempDir dir;
    // The torn tail has no line feed, so the append has to end that line first. Written straight
    // behind it, the new record would give {"ev":"chu{"ev":"ended"}, which does not parse, and the
    // end would be lost.
    write_file(dir / std::string(uploader::k_upload_file_name), "{\"ev\":\"created\"}\n{\"ev\":\"chu");
    ASSERT_TRUE(uploader::append_up(dir.path(), Up{Up::Ended{}}).has_value());
    const UploadJournalState state = uploader::read_upload_state(dir.path());
    EXPECT_TRUE(state.created);
    EXPECT_TRUE(state.ended);
}

TEST(UploadJournal, AppendingIntoAMissingFolderFails) {
    TempDir dir;
    // append_up does not create the folder, so a record written late cannot bring a removed
    // meeting folder back.
    auto appended = uploader::append_up(dir / "gone", Up{Up::Ended{}});
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().starts_with("upload state: ")) << appended.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

// The disk fills up mid-line (a file size limit, as a full disk would): the
// append fails with the system's text, every line confirmed before still
// folds, and once there is room the next append reads back.
TEST(UploadJournal, AnAppendTheDiskCutsShortCostsOnlyItsOwnLine) {
    TempDir dir;
    const auto journal = dir / std::string(uploader::k_upload_file_name);
    ASSERT_TRUE(uploader::append_up(dir.path(), Up{Up::Created{"en"}}).has_value());
    ASSERT_TRUE(uploader::append_up(dir.path(), Up{Up::Chunk{Channel::me, 0, true}}).has_value());
    {
        // The record needs 43 bytes with its line feed and the limit leaves room for 10, so the
        // write is cut inside the record. The limit ends with this block.
        vesk_test::FileSizeLimit full(std::filesystem::file_size(journal) + 10);
        auto appended = uploader::append_up(dir.path(), Up{Up::Chunk{Channel::me, 1, true}});
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(appended.error(), "upload state: File too large");
    }
    UploadJournalState state = uploader::read_upload_state(dir.path());
    EXPECT_TRUE(state.created);
    EXPECT_EQ(state.language, "en");
    // Chunk 1 must be missing altogether, neither true nor false, because its record was never
    // written whole.
    EXPECT_EQ(state.chunks, (std::map<std::pair<Channel, std::uint32_t>, bool>{{{Channel::me, 0}, true}}));

    // The same chunk again, now with room. It reads back only if it does not run into what the
    // failed append left behind.
    ASSERT_TRUE(uploader::append_up(dir.path(), Up{Up::Chunk{Channel::me, 1, true}}).has_value());
    state = uploader::read_upload_state(dir.path());
    EXPECT_EQ(state.chunks,
              (std::map<std::pair<Channel, std::uint32_t>, bool>{{{Channel::me, 0}, true}, {{Channel::me, 1}, true}}));
}

// The same for the server-delete queue: a failed append is logged, the ids
// queued before stay, a failed rewrite leaves the old queue whole, and with
// room again both work.
TEST(ServerDeletes, WritesTheDiskCutsShortKeepTheIdsQueuedBefore) {
    TempDir dir;
    const auto root = dir / "meetings";
    const auto queue = root / std::string(uploader::k_server_deletes_file_name);
    const std::string a = "01HZX5V3D8K6Q2W9N4R7T1Y0AA", b = "01HZX5V3D8K6Q2W9N4R7T1Y0AB", c = "01HZX5V3D8K6Q2W9N4R7T1Y0AC";
    uploader::UploaderHook hook(root);
    hook.queue_server_delete(a);
    hook.queue_server_delete(b);
    vesk_test::LogCapture logs;
    {
        // Two ids of 26 characters with their line feeds make 54 bytes, so the limit is 64 and 10
        // bytes of the third id still get in.
        vesk_test::FileSizeLimit full(std::filesystem::file_size(queue) + 10);
        hook.queue_server_delete(c);
        EXPECT_TRUE(logs.contains("[meetings] could not queue the server delete: upload state: File too large"));
        // A round whose deletes were both refused cannot write them back.
        const std::vector<std::string> taken = {a, b};
        const std::vector<std::string> left = {a, b};
        // The rewrite has to write the two ids back and then the torn piece, which is not among
        // the taken lines. That makes 54 + 10 bytes and a line feed, 65 in all, and the limit of
        // 64 holds for a new file as well.
        auto rewritten = uploader::rewrite_server_deletes(root, taken, left);
        ASSERT_FALSE(rewritten.has_value());
        EXPECT_EQ(rewritten.error(), "upload state: File too large");
    }
    // Just the two whole lines are compared, because the torn piece follows them.
    EXPECT_EQ(read_file(queue).substr(0, 54), a + "\n" + b + "\n");
    EXPECT_FALSE(std::filesystem::exists(queue.string() + ".tmp"));

    hook.queue_server_delete(c);
    auto taken = uploader::take_server_deletes(root);
    ASSERT_TRUE(taken.has_value());
    // The torn piece of the failed append stands on a line of its own, which
    // the upload task drops as no meeting id.
    ASSERT_EQ(taken->size(), 4u);
    EXPECT_EQ((*taken)[0], a);
    EXPECT_EQ((*taken)[1], b);
    EXPECT_EQ((*taken)[3], c);
    // The torn line and a are in the taken list but not in what is left, so the rewrite drops
    // both.
    ASSERT_TRUE(uploader::rewrite_server_deletes(root, *taken, std::vector<std::string>{b, c}).has_value());
    EXPECT_EQ(read_file(queue), b + "\n" + c + "\n");
}

TEST(ServerDeletes, QueueingCreatesTheRootKeepsDuplicatesAndWakesTheTask) {
    TempDir dir;
    const auto root = dir / "meetings";
    uploader::UploaderHook hook(root);
    // A wait of 0 ms asks whether a wake-up is pending; a new hook has none.
    EXPECT_FALSE(hook.wait_for_wake(std::chrono::milliseconds(0)));
    hook.queue_server_delete("01HZX5V3D8K6Q2W9N4R7T1Y0AB");
    hook.queue_server_delete("01HZX5V3D8K6Q2W9N4R7T1Y0AB");
    EXPECT_EQ(read_file(root / std::string(uploader::k_server_deletes_file_name)),
              "01HZX5V3D8K6Q2W9N4R7T1Y0AB\n01HZX5V3D8K6Q2W9N4R7T1Y0AB\n");
    // Both wake-ups came while nobody waited: one is kept, and consumed.
    EXPECT_TRUE(hook.wait_for_wake(std::chrono::milliseconds(0)));
    EXPECT_FALSE(hook.wait_for_wake(std::chrono::milliseconds(0)));
}

TEST(ServerDeletes, AFailedQueueingIsLoggedAndStillWakesTheTask) {
    TempDir dir;
    write_file(dir / "file", "x");
    // A regular file stands where a parent directory would have to be, so the root cannot be
    // created and the append must fail.
    uploader::UploaderHook hook(dir / "file" / "meetings");
    vesk_test::LogCapture logs;
    hook.queue_server_delete("01HZX5V3D8K6Q2W9N4R7T1Y0AB");
    EXPECT_TRUE(logs.contains("[meetings] could not queue the server delete: "));
    EXPECT_TRUE(hook.wait_for_wake(std::chrono::milliseconds(0)));
}

TEST(ServerDeletes, AWakeReachesATaskThatIsWaiting) {
    uploader::WakeSignal signal;
    // The latch shows that the thread has got as far as the wait call, no more. The wake may come
    // just before the wait begins or during it; since a wake-up is kept until it is taken, both
    // orders end in true.
    std::latch waiting(1);
    bool woken = false;
    std::thread task([&] {
        waiting.count_down();
        woken = signal.wait_for_wake(std::chrono::minutes(1));
    });
    waiting.wait();
    signal.wake();
    task.join();
    EXPECT_TRUE(woken);
}

TEST(ServerDeletes, AStopEndsATaskWaitingForWorkAndAnEarlierWakeEndsItsNextWaitAtOnce) {
    uploader::WakeSignal signal;
    std::stop_source stop;
    std::latch waiting(1);
    // Starts as true, so the false expected below can come from the wait alone.
    bool woken = true;
    std::thread task([&] {
        waiting.count_down();
        woken = signal.wait_for_wake(std::chrono::hours(1), stop.get_token());
    });
    waiting.wait();
    // The stop has to cut the wait short, or the join would block for the whole hour.
    stop.request_stop();
    task.join();
    EXPECT_FALSE(woken);

    signal.wake();
    // Nobody can request a stop through this token, so the wait can return early just because of
    // the wake-up sent before it.
    EXPECT_TRUE(signal.wait_for_wake(std::chrono::hours(1), std::stop_source().get_token()));
    // The wake-up was taken by that wait.
    EXPECT_FALSE(signal.wait_for_wake(std::chrono::milliseconds(0), std::stop_source().get_token()));
}

TEST(ServerDeletes, TheRewriteKeepsWhatIsLeftAndWhatWasQueuedDuringTheRound) {
    TempDir dir;
    const auto root = dir.path();
    const auto queue = root / std::string(uploader::k_server_deletes_file_name);
    ASSERT_TRUE(uploader::append_server_delete(root, "A").has_value());
    ASSERT_TRUE(uploader::append_server_delete(root, "B").has_value());
    ASSERT_TRUE(uploader::append_server_delete(root, "A").has_value());
    auto taken = uploader::take_server_deletes(root);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, (std::vector<std::string>{"A", "B", "A"}));
    // The delete command queues A once more while the round runs.
    ASSERT_TRUE(uploader::append_server_delete(root, "A").has_value());
    ASSERT_TRUE(uploader::append_server_delete(root, "C").has_value());
    const std::vector<std::string> left = {"B"};
    // The file now reads A, B, A, A, C. The rewrite takes away the three taken lines, not every
    // line that equals one of them: what is left of the round comes first, then the A and the C
    // queued since. Dropping lines by id alone would lose the later request for A.
    ASSERT_TRUE(uploader::rewrite_server_deletes(root, *taken, left).has_value());
    EXPECT_EQ(read_file(queue), "B\nA\nC\n");
    EXPECT_FALSE(std::filesystem::exists(queue.string() + ".tmp"));

    // A round that leaves nothing empties the queue, and an empty queue reads as an empty list,
    // not as an error.
    taken = uploader::take_server_deletes(root);
    ASSERT_TRUE(uploader::rewrite_server_deletes(root, *taken, {}).has_value());
    EXPECT_EQ(*uploader::take_server_deletes(root), std::vector<std::string>{});
}

// A last line a crash left without its line feed, ending in carriage
// returns: the append that ends it must not make it a line the rewrite does
// not know as taken, which would keep it, or queue its id twice.
TEST(ServerDeletes, ALastLineEndingInCarriageReturnsIsTakenAsTheSameLine) {
    // Two carriage returns are a case of their own. The append puts a line feed behind them, and a
    // reader that dropped just one return before a line feed would see "A\r\r" at the take but
    // "A\r" at the rewrite.
    for (const std::string torn : {"A\r", "A\r\r"}) {
        SCOPED_TRACE(testing::PrintToString(torn));
        TempDir dir;
        const auto root = dir.path();
        const auto queue = root / std::string(uploader::k_server_deletes_file_name);
        write_file(queue, "B\n" + torn);
        auto taken = uploader::take_server_deletes(root);
        ASSERT_TRUE(taken.has_value());
        const std::vector<std::string> left = {"B"};
        ASSERT_TRUE(uploader::append_server_delete(root, "C").has_value());
        ASSERT_TRUE(uploader::rewrite_server_deletes(root, *taken, left).has_value());
        EXPECT_EQ(read_file(queue), "B\nC\n");
    }
}

// The delete command appends while the upload task works off the queue over
// and over; whatever the interleaving, every queued id is either worked off
// or still queued, and none twice.
TEST(ServerDeletes, AppendsRacingTheRewritesAreNeverLost) {
    TempDir dir;
    const auto root = dir.path();
    constexpr int k_ids = 60;
    std::atomic<bool> appending{true};
    std::thread command([&] {
        for (int i = 0; i < k_ids; ++i)
            ASSERT_TRUE(uploader::append_server_delete(root, "id" + std::to_string(i)).has_value());
        appending = false;
    });
    // A multiset, so an id worked off twice shows as well as one that was lost.
    std::multiset<std::string> worked_off;
    for (;;) {
        // Read before the take, not after it. Once the flag is false all 60 appends have finished,
        // so this take sees the complete rest. Read afterwards, it could have turned false after
        // an append that the take had missed.
        const bool last_round = !appending;
        auto taken = uploader::take_server_deletes(root);
        ASSERT_TRUE(taken.has_value());
        // Every other id waits for a later round.
        std::vector<std::string> left;
        // With three ids taken, those at 0 and 2 are worked off and the one at 1 is left, so the
        // rewrite has lines both to drop and to keep. The last round leaves nothing.
        for (std::size_t i = 0; i < taken->size(); ++i)
            if (i % 2 == 1 && !last_round) left.push_back((*taken)[i]);
            else worked_off.insert((*taken)[i]);
        ASSERT_TRUE(uploader::rewrite_server_deletes(root, *taken, left).has_value());
        if (last_round) break;
    }
    command.join();
    const auto remaining = uploader::take_server_deletes(root);
    ASSERT_TRUE(remaining.has_value());
    // Whatever is still queued is added, so the comparison covers the sum and not the split
    // between rounds, which depends on timing.
    for (const std::string& id : *remaining) worked_off.insert(id);
    std::multiset<std::string> queued;
    for (int i = 0; i < k_ids; ++i) queued.insert("id" + std::to_string(i));
    EXPECT_EQ(worked_off, queued);
}

TEST(MeetingFolders, ListsTheEntriesNamedAsMeetingIds) {
    TempDir dir;
    const std::string upper = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    const std::string lower = "01arz3ndektsv4rrffq69g5faw";
    std::filesystem::create_directory(dir / upper);
    std::filesystem::create_directory(dir / lower);
    write_file(dir / "01HZX5V3D8K6Q2W9N4R7T1Y0AD", "a file named as an id is listed too");
    write_file(dir / std::string(uploader::k_server_deletes_file_name), "x\n");
    // 26 digits of 5 bits can hold 130 bits, so the first digit of a valid id is 7 at most.
    std::filesystem::create_directory(dir / "81HZX5V3D8K6Q2W9N4R7T1Y0AB");  // beyond 128 bits
    std::filesystem::create_directory(dir / "01HZX5V3D8K6Q2W9N4R7T1Y0AI");  // I is not a digit
    auto folders = uploader::meeting_folders(dir.path());
    ASSERT_TRUE(folders.has_value());
    std::map<std::string, uploader::MeetingFolder> by_id;
    for (auto& f : *folders) by_id.emplace(f.id, f);
    // The two directories and the file with a valid name; the queue file and the two ill-formed
    // names are left out.
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id.at(lower).path, dir / lower);
    // The folder keeps its name's case; the id reads the same in either.
    EXPECT_EQ(by_id.at(upper).parsed.timestamp_ms(), 1469922850259u);
    EXPECT_EQ(by_id.at(lower).parsed.timestamp_ms(), 1469922850259u);
    // The ids differ in their last digit alone, V and w, which are neighbours in the digit order,
    // so the low halves differ by 1.
    EXPECT_EQ(by_id.at(lower).parsed.low, by_id.at(upper).parsed.low + 1);
    EXPECT_FALSE(uploader::meeting_folders(dir / "missing").has_value());
}

}  // namespace
