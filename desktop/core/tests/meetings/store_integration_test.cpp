/*
 * Checks a meeting store whose state is a journal of entries per folder. The first tests fold
 * entry lists in memory; the rest write real folders under a temporary root, call the store, then
 * compare its answer, the files left behind and the reports a hook received. Small builders make
 * the entries, and one helper makes unfinished audio files, so that journal and disk can disagree
 * the way they do after a crash. Status, upload state and end time derived from these files then
 * decide what is listed, finished or erased, and an id passed in as live is treated differently
 * from the same folder without it.
 */
#include "meetings/store.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meetings/segment_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace {

namespace store = vesk_lib::meetings::store;
namespace uploader = vesk_lib::meetings::uploader;
namespace segment = vesk_lib::meetings::segment;
using store::Channel;
using store::Entry;
using store::MeetingReplay;
using store::MeetingSummary;
using vesk_test::read_file;
using vesk_test::TempDir;
using vesk_test::write_file;

// The ids differ in their last character, and k_e is also lower case, so that listing and
// retention meet both spellings. Tests that sort erased ids rely on k_a coming before k_b.
constexpr const char* k_a = "01ARZ3NDEKTSV4RRFFQ69G5FA1";
constexpr const char* k_b = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
constexpr const char* k_c = "01ARZ3NDEKTSV4RRFFQ69G5FA3";
constexpr const char* k_d = "01ARZ3NDEKTSV4RRFFQ69G5FA4";
constexpr const char* k_e = "01arz3ndektsv4rrffq69g5fa5";

// One encoded entry per line, each ended by a newline. An empty vector gives an empty text, which
// is how a test makes a journal that exists but holds no meta entry.
std::string lines(const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& e : entries) text += store::encode_entry(e) + "\n";
    return text;
}

// Leaves the kind unset, so the summaries built from it show the default, which the JSON check
// further down expects as "call".
Entry meta(std::uint64_t t, std::string title = "Sync") {
    return Entry{Entry::Meta{.t_ms = t, .title = std::move(title), .platform = "linux", .seg_ms = 30000}};
}
// The file name comes from the same function that open_segment_file uses, so an entry and the file
// made for the same channel and number always match.
Entry seg(std::uint64_t t, Channel ch, std::uint32_t seq) {
    return Entry{Entry::Seg{.t_ms = t, .ch = ch, .seq = seq, .file = segment::segment_file_name(ch, seq)}};
}
// Leaves silent, echo and recovered at their defaults. Closes written by recovery carry recovered
// = true and are therefore spelled out in full where they are expected.
Entry close(Channel ch, std::uint32_t seq, std::uint64_t dur) {
    return Entry{Entry::Close{.ch = ch, .seq = seq, .dur_ms = dur}};
}
Entry stop(std::uint64_t t, std::string reason = "user") { return Entry{Entry::Stop{.t_ms = t, .reason = std::move(reason)}}; }

// An unfinished segment as a crash leaves it, whose whole pages hold `ms` of
// audio: a page reaches the file when the packet after its last one comes.
void open_segment_file(const std::filesystem::path& folder, Channel ch, std::uint32_t seq, std::uint64_t ms) {
    // An ASSERT here leaves only this helper, not the test that called it; the failure is still
    // recorded, but the caller runs on.
    auto file = segment::SegmentFile::create(folder / segment::segment_file_name(ch, seq), seq);
    ASSERT_TRUE(file.has_value()) << file.error();
    const std::uint8_t packet[] = {0xF8, 0xFF, 0xFE};
    // The one packet beyond ms / k_packet_ms pushes out the page that completes the wanted length.
    // Without it the last page would stay in memory and the file would measure short. Nothing
    // finishes the file before it goes out of scope, which keeps it an open segment.
    for (std::uint64_t i = 0; i < ms / segment::k_packet_ms + 1; ++i) ASSERT_TRUE(file->add_packet(packet).has_value());
}

// A hook that keeps what the store reports.
struct WatchingHook : uploader::UploaderHook {
    using UploaderHook::UploaderHook;
    void chunk_closed(const uploader::ChunkReport& report) override { chunks.push_back(report); }
    // Copies the id into a string, because a view must not be kept beyond the call that passed it.
    void finished(std::string_view id) override { finished_ids.emplace_back(id); }
    std::vector<uploader::ChunkReport> chunks;
    std::vector<std::string> finished_ids;
};

// ---- Replay and recording time ----

TEST(MeetingReplay, FoldsTheJournal) {
    // The order matters: a segment takes the language in force when it opens, so "en" goes to the
    // first and "hi" to the second. The close for number 9 names no opened segment and must not
    // create one, which leaves three segments.
    const std::vector<Entry> entries = {
        meta(1000, "First"),
        Entry{Entry::Lang{.t_ms = 1000, .lang = "en"}},
        seg(1000, Channel::me, 1),
        Entry{Entry::Close{.ch = Channel::them, .seq = 9, .dur_ms = 99}},  // no such segment
        Entry{Entry::Lang{.t_ms = 2000, .lang = "hi"}},
        seg(2000, Channel::them, 1),
        Entry{Entry::Close{.ch = Channel::me, .seq = 1, .dur_ms = 500, .silent = true,
                           .echo = std::vector<store::EchoPair>{{1, 2}}}},
        Entry{Entry::Close{.ch = Channel::me, .seq = 1, .dur_ms = 30000}},  // the later one wins
        seg(31000, Channel::me, 2),
        Entry{Entry::Gap{.t_ms = 40000, .from_ms = 35000, .ch = Channel::them, .why = "stall"}},
        Entry{Entry::Attendees{.names = {"Ana", "Bo"}}},
        meta(900, "Second"),
        Entry{Entry::Pause{.t_ms = 45000}},
    };
    const MeetingReplay r = store::replay_index(entries);
    EXPECT_EQ(r.title, "Second");
    // The later meta replaces the earlier one as a whole, even though its time, 900, lies before
    // the first one's 1000.
    EXPECT_EQ(r.started_ms, 900u);
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_EQ(r.segments[0].language, "en");
    EXPECT_EQ(r.segments[0].dur_ms, 30000u);
    // The second close replaces the first instead of merging with it: the silent flag and the echo
    // pairs of the 500 ms close are gone along with its duration.
    EXPECT_FALSE(r.segments[0].silent);
    EXPECT_FALSE(r.segments[0].echo.has_value());
    EXPECT_EQ(r.segments[1].language, "hi");
    EXPECT_FALSE(r.segments[1].closed());
    EXPECT_EQ(r.attendees, (std::vector<std::string>{"Ana", "Bo"}));
    // The gap on one track still counts as a gap, although it does not stop the recording time of
    // the meeting.
    EXPECT_EQ(r.gaps, 1u);
    EXPECT_TRUE(r.pauses.empty());  // a track's gap and an open pause are no pause periods
    EXPECT_TRUE(r.paused);
    EXPECT_EQ(r.last_ms, 45000u);
    EXPECT_EQ(store::max_seq_for_channel(r, Channel::me), 2u);
    EXPECT_EQ(store::max_seq_for_channel(r, Channel::them), 1u);
    // A channel without segments answers 0, so 0 means "none yet" and cannot stand for a real
    // segment.
    EXPECT_EQ(store::max_seq_for_channel(store::replay_index({meta(0), seg(0, Channel::me, 4)}), Channel::them), 0u);
    // A closed segment that ends after every entry sets the last time.
    EXPECT_EQ(store::replay_index({meta(0), seg(10, Channel::me, 1), close(Channel::me, 1, 5000)}).last_ms, 5010u);
}

// Recording time is the time since the start minus the union of all finished pause periods and of
// the gaps that hit both tracks. Each case is checked from both sides, as active time and as
// paused time.
TEST(MeetingReplay, RecordingTimeLeavesOutThePausesOnce) {
    const Entry pause{Entry::Pause{.t_ms = 10000}};
    const Entry resume{Entry::Resume{.t_ms = 15000}};
    // No channel is set, so this gap covers the whole meeting and acts as a pause. The next one
    // differs only in its channel and must not.
    const Entry both_gap{Entry::Gap{.t_ms = 17000, .from_ms = 12000, .why = "interrupted"}};
    const Entry track_gap{Entry::Gap{.t_ms = 17000, .from_ms = 12000, .ch = Channel::me, .why = "stall"}};
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::uint64_t at;
        std::uint64_t active;
    };
    // In the overlap case the pause covers 10000 to 15000 and the gap 12000 to 17000; together
    // that is 7000 ms, not 10000, so 20000 leaves 13000. For the pause before the start only 2000
    // to 3000 counts, and 5000 - 2000 - 1000 gives 2000. In the last case a resuming start entry
    // ends the pause begun at 1000, which takes 3000 ms off 5000.
    const std::vector<Case> cases = {
        {"pause and resume", {meta(0), pause, resume}, 20000, 15000},
        {"an overlapping gap counts once", {meta(0), pause, resume, both_gap}, 20000, 13000},
        {"a track's gap changes nothing", {meta(0), pause, resume, track_gap}, 20000, 15000},
        {"an open pause does not count", {meta(0), pause}, 20000, 20000},
        {"inside a pause", {meta(0), pause, resume}, 12000, 10000},
        {"before the start", {meta(5000)}, 1000, 0},
        {"a pause before the start", {Entry{Entry::Pause{.t_ms = 1000}}, Entry{Entry::Resume{.t_ms = 3000}}, meta(2000)},
         5000, 2000},
        {"several pauses in a row: the first counts",
         {meta(0), Entry{Entry::Pause{.t_ms = 1000}}, Entry{Entry::Pause{.t_ms = 2000}},
          Entry{Entry::Start{.t_ms = 4000, .resume = true}}},
         5000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeetingReplay r = store::replay_index(c.entries);
        EXPECT_EQ(store::active_ms_at(r, c.at), c.active);
        // Active and paused time must add up to the time since the start. The times are unsigned,
        // so a moment before the start is set to 0 here; 1000 - 5000 would wrap around to a huge
        // number.
        EXPECT_EQ(store::paused_ms_before(r, c.at) + c.active, c.at > r.started_ms ? c.at - r.started_ms : 0);
    }
}

// ---- Summaries and listing ----

class MeetingStore : public ::testing::Test {
protected:
    // Writes the folder as a recorder would have left it. With an empty `upload` no upload file is
    // made at all, which the store reports as "pending".
    std::filesystem::path meeting(const std::string& id, const std::vector<Entry>& entries,
                                  const std::string& upload = "") {
        const auto folder = root.path() / id;
        std::filesystem::create_directories(folder);
        write_file(folder / std::string(store::k_index_file_name), lines(entries));
        if (!upload.empty()) write_file(folder / std::string(uploader::k_upload_file_name), upload);
        return folder;
    }
    // The test framework builds a new fixture for each test, so every test starts with its own
    // empty root.
    TempDir root;
};

// Builds one meeting for each status and upload state, adds things in the root that are no
// meetings, and compares the whole listing, newest start first.
TEST_F(MeetingStore, SummariesTellStatusTimesSizeAndUpload) {
    // Only a meta entry, without "kind".
    std::filesystem::create_directories(root / k_a);
    // Written as raw text, since encode_entry could not be relied on to leave out "kind". The line
    // must still be read, and the kind falls back to the default.
    write_file(root / k_a / "index.jsonl",
               R"({"ev":"meta","t_ms":1000,"title":"Only meta","platform":"linux","seg_ms":30000,"complexity":5,"echo_cancel":false})"
               "\n");
    // Finished; the longer track gives the duration; a sub-folder counts nothing.
    const auto b = meeting(k_b,
                           {meta(2000), seg(2000, Channel::me, 1), seg(2000, Channel::them, 1),
                            close(Channel::me, 1, 30000), close(Channel::them, 1, 30000),
                            seg(32000, Channel::me, 2), close(Channel::me, 2, 4000),
                            Entry{Entry::Gap{.t_ms = 33000, .from_ms = 32500, .why = "interrupted"}}, stop(40000)},
                           "{\"ev\":\"created\"}\n{\"ev\":\"ended\"}\n");
    write_file(b / "me-000001.ogg", std::string(1234, 'x'));
    std::filesystem::create_directories(b / "sub");
    write_file(b / "sub" / "big", std::string(5000, 'x'));
    // Interrupted with an open segment holding one second of audio.
    const auto c = meeting(k_c, {meta(3000), seg(3000, Channel::them, 1)}, "{\"ev\":\"gone\"}\n");
    // No close entry gives the length, so it is measured from the file: the duration becomes 1000
    // and the end 3000 + 1000 = 4000, later than any journal entry.
    open_segment_file(c, Channel::them, 1, 1000);
    // Finished and kept local; listed as live further down.
    meeting(k_d, {meta(4000), seg(4000, Channel::me, 1), close(Channel::me, 1, 1000), stop(9000)},
            "{\"ev\":\"ended\"}\n{\"ev\":\"rejected\"}\n");
    // Live and recording: its open segment is not measured.
    const auto e = meeting(k_e, {Entry{Entry::Meta{.t_ms = 5000, .title = "Live", .kind = store::MeetingKind::in_person}},
                                 seg(5000, Channel::me, 1), Entry{Entry::Warn{.t_ms = 6000, .what = "me_silent"}}});
    // The file still adds to the size of the live meeting, but its length stays out: the duration
    // is 0 and the end is the warning at 6000.
    open_segment_file(e, Channel::me, 1, 1000);
    // Not meetings.
    std::filesystem::create_directories(root / "01ARZ3NDEKTSV4RRFFQ69G5FA6");  // no journal
    // Has a readable journal, but its name is no meeting id, so the name alone must keep it out of
    // the list.
    std::filesystem::create_directories(root / "notes");
    write_file(root / "notes" / "index.jsonl", lines({meta(1)}));
    write_file(root / ".server-deletes", std::string(k_a) + "\n");

    const std::vector<MeetingSummary> listed = store::list_meetings(root.path(), std::string_view(k_e));
    // Takes journal sizes from the disk, so the expected numbers follow the encoding. A meeting
    // without an upload file simply adds nothing for it; `extra` carries the audio bytes.
    const auto bytes_of = [](const std::filesystem::path& folder, std::uint64_t extra) {
        std::uint64_t n = extra;
        for (const char* name : {"index.jsonl", "upload.jsonl"})
            if (std::filesystem::exists(folder / name)) n += std::filesystem::file_size(folder / name);
        return n;
    };
    // For k_b the "me" track adds up to 30000 + 4000 and "them" to 30000, so the duration is
    // 34000, not the sum of both. In k_d the rejection outweighs the "ended" line before it and
    // gives "local".
    const std::vector<MeetingSummary> expected = {
        {.id = k_e, .title = "Live", .kind = store::MeetingKind::in_person, .started_ms = 5000, .ended_ms = 6000,
         .status = "recording", .duration_ms = 0, .bytes = bytes_of(e, std::filesystem::file_size(e / "me-000001.ogg")),
         .segments = 1, .upload = "pending"},
        {.id = k_d, .title = "Sync", .started_ms = 4000, .ended_ms = 9000, .status = "finished", .stop_reason = "user",
         .duration_ms = 1000, .bytes = bytes_of(root / k_d, 0), .segments = 1, .upload = "local"},
        {.id = k_c, .title = "Sync", .started_ms = 3000, .ended_ms = 4000, .status = "interrupted",
         .duration_ms = 1000, .bytes = bytes_of(c, std::filesystem::file_size(c / "them-000001.ogg")), .segments = 1,
         .upload = "gone"},
        {.id = k_b, .title = "Sync", .started_ms = 2000, .ended_ms = 40000, .status = "finished",
         .stop_reason = "user", .duration_ms = 34000, .bytes = bytes_of(b, 1234), .segments = 3, .gaps = 1,
         .upload = "done"},
        {.id = k_a, .title = "Only meta", .started_ms = 1000, .ended_ms = 1000, .status = "interrupted",
         .bytes = bytes_of(root / k_a, 0), .upload = "pending"},
    };
    // Comparing text instead of structs makes a failed check show which field differs.
    const auto as_json = [](const std::vector<MeetingSummary>& summaries) {
        vesk_lib::Json out = vesk_lib::Json::array();
        for (const MeetingSummary& s : summaries) out.push_back(store::summary_json(s));
        return out.dump(1);
    };
    EXPECT_EQ(as_json(listed), as_json(expected));
    // Live although its journal already has its stop: recording, ended at the stop.
    MeetingSummary live_with_stop = expected[1];
    // Only the status changes: the stop reason and the end time of 9000 still come from the
    // journal.
    live_with_stop.status = "recording";
    EXPECT_EQ(store::summarize_meeting(root.path(), std::string_view(k_d), k_d), live_with_stop);
    // The two are k_c and k_a; the live k_e has no stop either but counts as recording. The filter
    // keeps the order of the list, so k_c, which started later, comes first.
    EXPECT_EQ(store::filter_interrupted(listed).size(), 2u);
    EXPECT_EQ(store::filter_interrupted(listed)[0].id, k_c);

    // Compares the exact text, so a renamed, added or reordered key fails here even where the
    // value is right.
    EXPECT_EQ(store::summary_json(expected[1]).dump(),
              std::string(R"({"id":")") + k_d +
                  R"(","title":"Sync","kind":"call","started_ms":4000,"ended_ms":9000,"status":"finished",)"
                  R"("stop_reason":"user","duration_ms":1000,"bytes":)" + std::to_string(expected[1].bytes) +
                  R"(,"segments":1,"gaps":0,"upload":"local"})");
    // Listing only reads: the interrupted meeting stays open.
    EXPECT_EQ(store::replay_index(*store::read_index(c)).stop, std::nullopt);
}

// Meetings with the same start must stay in the order the directory gives them, so the sort by
// start has to be stable.
TEST_F(MeetingStore, EqualStartsKeepTheListingOrder) {
    for (const char* id : {k_a, k_b, k_c}) meeting(id, {meta(7000)});
    meeting(k_d, {});  // no meta: started 0, listed last
    std::vector<std::string> in_listing_order;
    // Reads the directory the same way instead of assuming an order by name, which the file system
    // does not promise. k_d is left out because its start of 0 moves it to the end wherever it was
    // found.
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        if (entry.path().filename() != k_d) in_listing_order.push_back(entry.path().filename().string());
    std::vector<std::string> listed;
    for (const MeetingSummary& s : store::list_meetings(root.path(), std::nullopt)) listed.push_back(s.id);
    in_listing_order.push_back(k_d);
    EXPECT_EQ(listed, in_listing_order);
    EXPECT_TRUE(store::list_meetings(root / "missing", std::nullopt).empty());
}

TEST_F(MeetingStore, IdsAreULIDsOfEitherCaseAndNameTheirFolderUnchanged) {
    struct Case {
        const char* id;
        bool valid;
    };
    const Case cases[] = {
        {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true}, {"01arz3ndektsv4rrffq69g5fav", true}, {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
        {"abc", false}, {"", false}, {"81ARZ3NDEKTSV4RRFFQ69G5FAV", false}, {"01ARZ3NDEKTSV4RRFFQ69G5FAI", false},
        {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", false}, {"../RZ3NDEKTSV4RRFFQ69G5FAV", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto folder = store::meeting_dir(root.path(), c.id);
        EXPECT_EQ(folder.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*folder, root / c.id);
        } else {
            EXPECT_EQ(folder.error(), "invalid_meeting_id");
            // Erasing and finishing must refuse the same ids as meeting_dir. For the empty id this
            // matters most: joined to the root it names the root itself, with every meeting in it.
            EXPECT_EQ(store::erase_meeting(root.path(), c.id).error(), "invalid_meeting_id");
            WatchingHook hook(root.path());
            EXPECT_EQ(store::finish_interrupted(root.path(), c.id, hook).error(), "invalid_meeting_id");
        }
    }
}

// ---- Finishing an interrupted meeting ----

TEST_F(MeetingStore, FinishingClosesOpenSegmentsAndStopsAsRecovered) {
    // Three segments have no close: them 1, me 2 and them 2. The warning at 90000 is later than
    // the end of any audio (41000 + 1000), so it sets the time of the stop.
    const auto folder = meeting(k_a, {meta(1000), seg(1000, Channel::me, 1), seg(1000, Channel::them, 1),
                                      close(Channel::me, 1, 30000), Entry{Entry::Pause{.t_ms = 31000}},
                                      Entry{Entry::Resume{.t_ms = 41000}}, seg(41000, Channel::me, 2),
                                      seg(41000, Channel::them, 2), Entry{Entry::Warn{.t_ms = 90000, .what = "x"}}});
    open_segment_file(folder, Channel::me, 2, 1000);  // them-000001 and them-000002 have no file
    WatchingHook hook(root.path());
    ASSERT_TRUE(store::finish_interrupted(root.path(), k_a, hook).has_value());

    const auto entries = store::read_index(folder);
    ASSERT_TRUE(entries.has_value());
    // Three closes and one stop are expected at the end, in the order in which the segments were
    // opened. Segments without a file are closed with a duration of 0 rather than left open.
    const std::vector<Entry> appended(entries->end() - 4, entries->end());
    EXPECT_EQ(appended, (std::vector<Entry>{
                            Entry{Entry::Close{.ch = Channel::them, .seq = 1, .dur_ms = 0, .recovered = true}},
                            Entry{Entry::Close{.ch = Channel::me, .seq = 2, .dur_ms = 1000, .recovered = true}},
                            Entry{Entry::Close{.ch = Channel::them, .seq = 2, .dur_ms = 0, .recovered = true}},
                            stop(90000, "recovered"),
                        }));
    // The two segments of zero length are reported as well; the one closed before the crash is not
    // reported again.
    ASSERT_EQ(hook.chunks.size(), 3u);
    EXPECT_EQ(hook.chunks[1].meeting_id, k_a);
    EXPECT_EQ(hook.chunks[1].path, folder / "me-000002.ogg");
    EXPECT_EQ(hook.chunks[1].start_ms, 30000u);  // 40 s after the start, less the 10 s pause
    EXPECT_EQ(hook.chunks[1].dur_ms, 1000u);
    EXPECT_EQ(hook.finished_ids, std::vector<std::string>{k_a});

    // Finished now: a second call writes nothing and reports nothing.
    const std::string before = read_file(folder / "index.jsonl");
    // A fresh hook, so that reports from the first call cannot hide or imitate reports from the
    // second.
    WatchingHook again(root.path());
    ASSERT_TRUE(store::finish_interrupted(root.path(), k_a, again).has_value());
    EXPECT_EQ(read_file(folder / "index.jsonl"), before);
    EXPECT_TRUE(again.chunks.empty() && again.finished_ids.empty());
    EXPECT_EQ(store::summarize_meeting(root.path(), std::nullopt, k_a)->status, "finished");
}

TEST_F(MeetingStore, FinishingEndsAtTheLastAudioWhenItOutlastsTheJournal) {
    const auto folder = meeting(k_a, {meta(1000), seg(1000, Channel::me, 1)});
    open_segment_file(folder, Channel::me, 1, 2000);
    WatchingHook hook(root.path());
    ASSERT_TRUE(store::finish_interrupted(root.path(), k_a, hook).has_value());
    // The journal ends at 1000, but the segment that starts there holds 2000 ms, so the stop is
    // written at 3000.
    EXPECT_EQ(store::replay_index(*store::read_index(folder)).stop, (store::MeetingStop{3000, "recovered"}));

    std::filesystem::create_directories(root / k_b);
    // The folder is there but has no journal. This is an error, unlike erasing a missing meeting,
    // and only the prefix is compared because the rest describes the cause.
    auto missing = store::finish_interrupted(root.path(), k_b, hook);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("index read: ")) << missing.error();
}

// ---- Retention and erasing ----

TEST_F(MeetingStore, RetentionErasesOnlyOldMeetingsTheServerHasWhole) {
    constexpr std::uint64_t day = store::k_day_ms;
    constexpr std::int64_t now = 100 * day;
    auto clock = std::make_shared<vesk_lib::clock::ManualClock>(now);
    // The clock is shared by the whole process, so the previous one is put back at the end. The
    // checks in between are EXPECTs, which let the test run on to that line; a failing ASSERT
    // would return before it.
    auto previous = vesk_lib::clock::install_clock(clock);
    const std::string done = "{\"ev\":\"created\"}\n{\"ev\":\"ended\"}\n";
    const std::uint64_t old = now - 31 * day;
    meeting(k_a, {meta(old), stop(old + 1000)}, done);                                    // erased
    // Started 31 days ago but ended 29 days ago: the age counts from the end, so a period of 30
    // days keeps it.
    meeting(k_b, {meta(old), stop(now - 29 * day)}, done);                                // ended inside the period
    meeting(k_c, {meta(old), stop(old + 1000)}, done + "{\"ev\":\"rejected\"}\n");        // kept local
    meeting(k_d, {meta(old), stop(old + 1000)});                                          // pending
    meeting(k_e, {meta(old), stop(old + 1000)}, done);                                    // live
    meeting("01ARZ3NDEKTSV4RRFFQ69G5FA6", {meta(old), stop(old + 1000)}, "{\"ev\":\"gone\"}\n");
    // A missing stop does not protect a meeting: the upload is done and its last known time is 31
    // days back, so it goes too.
    meeting("01ARZ3NDEKTSV4RRFFQ69G5FA7", {meta(old), seg(old, Channel::me, 1)}, done);  // interrupted, done
    vesk_test::LogCapture logs;
    auto erased = store::apply_retention_days(root.path(), 30, std::string_view(k_e));
    // Sorted because the order in which meetings are erased is not part of what is checked.
    std::ranges::sort(erased);
    EXPECT_EQ(erased, (std::vector<std::string>{k_a, "01ARZ3NDEKTSV4RRFFQ69G5FA7"}));
    EXPECT_FALSE(std::filesystem::exists(root / k_a));
    EXPECT_TRUE(std::filesystem::exists(root / k_e));
    EXPECT_TRUE(logs.contains("[meetings] retention erased 2 meeting(s) older than 30 days"));

    // Days 0 count as one day and are printed as given.
    meeting(k_a, {meta(now - 2 * day), stop(now - 2 * day)}, done);
    // Ended half a day ago. If 0 days were taken literally this one would be erased too; counted
    // as one day it stays, while k_a at two days and k_b at 29 go.
    meeting(k_d, {meta(now - day / 2), stop(now - day / 2)}, done);
    erased = store::apply_retention_days(root.path(), 0, std::string_view(k_e));
    std::ranges::sort(erased);
    EXPECT_EQ(erased, (std::vector<std::string>{k_a, k_b}));
    EXPECT_TRUE(logs.contains("[meetings] retention erased 2 meeting(s) older than 0 days"));
    EXPECT_TRUE(std::filesystem::exists(root / k_d));
    vesk_lib::clock::install_clock(previous);
}

TEST_F(MeetingStore, ErasingAMissingMeetingSucceeds) {
    const auto folder = meeting(k_a, {meta(1)});
    write_file(folder / "me-000001.ogg", "x");
    ASSERT_TRUE(store::erase_meeting(root.path(), k_a).has_value());
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The folder is already gone, so erasing can be repeated without harm.
    EXPECT_TRUE(store::erase_meeting(root.path(), k_a).has_value());
    write_file(root / "file", "x");
    EXPECT_TRUE(store::erase_meeting(root / "file", k_a).has_value());  // the root is no folder
    // The folder name is the id as given: another case is another folder.
    meeting(k_b, {meta(1)});
    std::string lower = k_b;
    std::ranges::transform(lower, lower.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
    // Success alone proves little, since a missing folder gives it too; that k_b still exists
    // shows the id was not matched regardless of case.
    ASSERT_TRUE(store::erase_meeting(root.path(), lower).has_value());
    EXPECT_TRUE(std::filesystem::exists(root / k_b));
}

}  // namespace
