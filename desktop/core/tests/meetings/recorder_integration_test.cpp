// The recorder handle on the fake audio host with the real microphone
// capture and writer threads: the journal a meeting starts and ends with,
// the answers of pause, resume, language and stop in every state, a failed
// start, and a handle let go without a stop.
#include "meetings/recorder.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meetings/journal.h"
#include "meetings/segment_file.h"
#include "platform/fake/fake_audio.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vesk_lib::meetings::recorder {
namespace {

using namespace std::chrono_literals;
using store::Entry;
using store::MeetingKind;
using store::RecorderState;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeDeviceSpec;

using vesk_test::eventually;

// States are published from the writer's thread while the test body polls, so the list is touched
// only under the mutex and all() hands out a copy that can be inspected without the lock.
struct RecordingSink final : RecorderSink {
    std::mutex mutex;
    std::vector<MeetingStateEvent> states;
    void on_meeting_state(const MeetingStateEvent& event) override {
        std::lock_guard lock(mutex);
        states.push_back(event);
    }
    void on_meeting_levels(const MeetingLevels&) override {}
    std::vector<MeetingStateEvent> all() {
        std::lock_guard lock(mutex);
        return states;
    }
};

// Holds the writer inside its stop sequence, in the state stopping, while asked to.
struct HoldingListener final : uploader::UploaderHook {
    HoldingListener() : UploaderHook("/nonexistent") {}
    std::mutex mutex;
    std::condition_variable changed;
    // False lets finished() return at once; only the cases that need the state stopping set it to
    // true.
    bool hold = false;
    // Latched by finished() and not cleared by let_go(), so a test that starts several recorders
    // has to reset it before each start.
    bool waiting = false;
    void chunk_closed(const uploader::ChunkReport&) override {}
    // Announces that the writer has arrived, then blocks the calling thread until hold is false.
    // The wait gives up the mutex while it sleeps, which is what lets let_go() take it. With hold
    // already false the predicate is true and nothing blocks.
    void finished(std::string_view) override {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    }
    // Clears hold under the mutex, so the change cannot fall between the predicate check in
    // finished() and its sleep. With nobody waiting it just leaves hold false.
    void let_go() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    // Returns at once if finished() has already been entered, because waiting stays set; returns
    // false if that does not happen within 5 s.
    bool wait_until_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return waiting; });
    }
};

// Looks only at the last entry, so a match also proves that nothing was journalled after the stop.
// An unreadable or empty index and a last entry of another kind give texts of their own, so a
// failed comparison shows which it was.
std::string last_stop_reason(const std::filesystem::path& dir) {
    auto entries = store::read_index(dir);
    if (!entries || entries->empty()) return "none";
    auto* stop = std::get_if<Entry::Stop>(&entries->back().value);
    return stop ? stop->reason : "not a stop";
}

class RecorderTest : public ::testing::Test {
protected:
    // Installs the host with a default input and no output. An in-person meeting can start on
    // that; a call needs an output, which the test has to add itself.
    void SetUp() override {
        vesk::platform::install_audio_host(host);
        mic = host->add_input(FakeDeviceSpec{.name = "Built-in"});
        host->set_default_input(mic);
    }
    // The fixture gives up its capture while the fake host is still installed; the host is taken
    // away only afterwards.
    void TearDown() override {
        capture.reset();
        vesk::platform::install_audio_host(nullptr);
    }

    // Every start in a test uses the same id and folder. That lets one test continue an earlier
    // meeting, and obliges a test that wants a fresh one to clear the folder first.
    RecorderOptions options(MeetingKind kind = MeetingKind::in_person) {
        auto o = recorder_options("01HZZZZZZZZZZZZZZZZZZZZZZZ", dir / "meeting", "Weekly");
        o.kind = kind;
        return o;
    }
    Result<Recorder> start(RecorderOptions o) {
        // Copied out first, because o is moved from in the same call that builds SourceConfig, and
        // the order in which arguments are evaluated is not fixed.
        const auto kind = o.kind;
        return start_recorder(std::move(o), listener, sink, SourceConfig{.capture = capture, .kind = kind});
    }

    vesk_test::TempDir dir;
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    FakeAudioHost::DeviceId mic = 0;
    std::shared_ptr<audio::capture::AudioCapture> capture = audio::capture::new_audio_capture();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<HoldingListener> listener = std::make_shared<HoldingListener>();
};

TEST_F(RecorderTest, AMeetingJournalsItsStartRecordsTheMicrophoneAndEndsWithTheStopReason) {
    auto o = options();
    o.attendees = {"Ada", "Grace"};
    o.language = "de";
    auto rec = start(std::move(o));
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->state(), RecorderState::recording);
    // Waiting here ensures that the recording state is out before any audio is pushed or the stop
    // is asked for.
    ASSERT_TRUE(eventually([&] { return !sink->all().empty(); })) << "the writer publishes its start";
    const std::vector<float> block(960, 0.25f);
    for (int i = 0; i < 60; ++i) host->push_f32_to_device(mic, block);
    // The journal is read only after this returns, when the writer has written its last entry.
    ASSERT_TRUE(stop_recorder(std::move(*rec), k_reason_user));

    auto entries = store::read_index(dir / "meeting");
    ASSERT_TRUE(entries);
    // The least a meeting can hold here is meta, attendees, language, start, one Me segment and
    // the stop: six entries. The check also guards the fixed indexes 0 to 3 below.
    ASSERT_GE(entries->size(), 6u);
    auto* meta = std::get_if<Entry::Meta>(&(*entries)[0].value);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->title, "Weekly");
    EXPECT_EQ(meta->platform, "windows");
    EXPECT_EQ(meta->seg_ms, 30000u);
    EXPECT_EQ(meta->kind, MeetingKind::in_person);
    EXPECT_EQ((*entries)[1], (Entry{Entry::Attendees{.names = {"Ada", "Grace"}}}));
    // The language and start entries carry the meta entry's own time, so the opening entries all
    // describe a single instant.
    EXPECT_EQ((*entries)[2], (Entry{Entry::Lang{.t_ms = meta->t_ms, .lang = "de"}}));
    EXPECT_EQ((*entries)[3],
              (Entry{Entry::Start{.t_ms = meta->t_ms, .pid = static_cast<std::uint32_t>(::getpid()), .resume = false}}));
    bool me_segment = false;
    for (const auto& e : *entries) {
        auto* seg = std::get_if<Entry::Seg>(&e.value);
        // Other kinds of entry are skipped, and each segment found must be on Me. The flag below
        // then makes sure that there was at least one, since the loop alone would pass on a
        // journal without segments.
        if (seg) {
            EXPECT_EQ(seg->ch, store::Channel::me) << "an in-person meeting has no Them source";
        }
        me_segment = me_segment || seg;
    }
    EXPECT_TRUE(me_segment) << "the microphone reached the Me track";
    EXPECT_EQ(last_stop_reason(dir / "meeting"), "user");

    const auto states = sink->all();
    // At least one event for recording and one for stopped. Only the ends are compared, so further
    // events between them are allowed; the reason is unset at the start and filled in at the stop.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front().state, RecorderState::recording);
    EXPECT_FALSE(states.front().reason);
    EXPECT_EQ(states.back().state, RecorderState::stopped);
    EXPECT_EQ(states.back().reason, std::optional<std::string>("user"));
    EXPECT_TRUE(capture->release_stream_after_meeting(false)) << "the tap is gone with the meeting";
}

enum class Op { pause, resume, language, stop };

struct StateCase {
    RecorderState state;
    Op op;
    std::string expected;  // empty: success
};

TEST_F(RecorderTest, EveryOperationAnswersByTheRecordersState) {
    // Four states times four operations, 16 rows. Stop is refused only while the writer is already
    // stopping, and a language change only once it has stopped. Pause and resume are also refused
    // when they would change nothing, such as pause on a paused recorder, which answers
    // already_paused.
    const std::vector<StateCase> cases = {
        {RecorderState::recording, Op::pause, ""},
        {RecorderState::recording, Op::resume, "not_paused"},
        {RecorderState::recording, Op::language, ""},
        {RecorderState::recording, Op::stop, ""},
        {RecorderState::paused, Op::pause, "already_paused"},
        {RecorderState::paused, Op::resume, ""},
        {RecorderState::paused, Op::language, ""},
        {RecorderState::paused, Op::stop, ""},
        {RecorderState::stopping, Op::pause, "stopping"},
        {RecorderState::stopping, Op::resume, "stopping"},
        {RecorderState::stopping, Op::language, ""},
        {RecorderState::stopping, Op::stop, "stopping"},
        {RecorderState::stopped, Op::pause, "not_recording"},
        {RecorderState::stopped, Op::resume, "not_recording"},
        {RecorderState::stopped, Op::language, "not_recording"},
        {RecorderState::stopped, Op::stop, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(store::recorder_state_text(c.state)) + " op " + std::to_string(static_cast<int>(c.op)));
        // Each row gets an empty folder, so the stop reason read at the end of the row belongs to
        // this recorder and not to the one before.
        std::filesystem::remove_all(dir / "meeting");
        auto o = options();
        // The writer of these stops by itself after 300 ms without a loud tick.
        const bool self_stop = c.state == RecorderState::stopping || c.state == RecorderState::stopped;
        if (self_stop) o.auto_stop_ms = 300;
        // Both flags are set before the start, because the writer of a self-stopping row reaches
        // finished() on its own, without a further call from this thread.
        listener->hold = c.state == RecorderState::stopping;
        listener->waiting = false;
        auto started = start(std::move(o));
        ASSERT_TRUE(started) << started.error();
        // Optional, so that the stop row can empty it and the clean-up below can tell whether a
        // handle is left.
        std::optional<Recorder> rec(std::move(*started));
        if (c.state == RecorderState::paused) {
            ASSERT_TRUE(set_paused(*rec, Pausing::pause));
        } else if (c.state == RecorderState::stopping) {
            // From here the writer sits in finished(), so the state cannot move on to stopped
            // before the operation under test is called.
            ASSERT_TRUE(listener->wait_until_held());
        } else if (c.state == RecorderState::stopped) {
            ASSERT_TRUE(eventually([&] { return rec->state() == RecorderState::stopped; }));
        }
        // A row is only meaningful if the state is still the wanted one. Recording and paused rows
        // keep the default silence limit, so they do not stop after 300 ms like the others.
        ASSERT_EQ(rec->state(), c.state);

        Status answer;
        switch (c.op) {
            case Op::pause: answer = set_paused(*rec, Pausing::pause); break;
            case Op::resume: answer = set_paused(*rec, Pausing::resume); break;
            case Op::language: answer = set_language(*rec, "fr"); break;
            case Op::stop: {
                // In the stopping row the writer is held while this thread is inside
                // stop_recorder, which waits for it, so the release has to come from a second
                // thread. The 20 ms give the call time to meet the state stopping first. In the
                // other rows the release changes nothing.
                std::thread release([&] {
                    std::this_thread::sleep_for(20ms);
                    listener->let_go();
                });
                answer = stop_recorder(std::move(*rec), k_reason_user);
                // Joined before the scope ends, since destroying a thread that is still joinable
                // terminates the program.
                release.join();
                // The handle has been moved from; emptying the optional keeps the clean-up from
                // stopping it a second time.
                rec.reset();
                break;
            }
        }
        EXPECT_EQ(answer ? std::string() : answer.error(), c.expected);
        // Has to come before the stop below: after pause, resume or language in the stopping state
        // the writer is still held, and the stop would wait for it.
        listener->let_go();
        // The answer is ignored because it depends on timing: a writer just released may still be
        // stopping or already be stopped.
        if (rec) (void)stop_recorder(std::move(*rec), k_reason_user);
        // The handle is gone and its writer joined; the journal says why it ended.
        const std::string expected_reason = self_stop ? "silence" : "user";
        EXPECT_EQ(last_stop_reason(dir / "meeting"), expected_reason);
    }
}

// The fixture has no output, so the Them source cannot open. The start returns an error, but the
// folder is not left looking interrupted: its journal ends with a stop and the sink is told the
// same reason.
TEST_F(RecorderTest, ACallWithoutAnOutputFailsToStartAndLeavesAFinishedMeeting) {
    auto rec = start(options(MeetingKind::call));
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error(), "them_unavailable: no default output");
    EXPECT_EQ(last_stop_reason(dir / "meeting"), "error");
    EXPECT_TRUE(capture->release_stream_after_meeting(false)) << "the microphone tap was detached";
    const auto states = sink->all();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().reason, std::optional<std::string>("error"));
}

TEST_F(RecorderTest, AHandleLetGoWithoutAStopEndsTheMeetingAsDropped) {
    const auto out = host->add_output(FakeDeviceSpec{.name = "Speakers"});
    host->set_default_output(out);
    {
        // The block ends with the handle still running, so its destructor has to end the meeting.
        // The checks that follow do not poll, so the stop entry and the stopped state must be
        // there as soon as the destructor returns.
        auto rec = start(options(MeetingKind::call));
        ASSERT_TRUE(rec) << rec.error();
    }
    EXPECT_EQ(last_stop_reason(dir / "meeting"), "dropped");
    EXPECT_EQ(sink->all().back().state, RecorderState::stopped);
    EXPECT_TRUE(capture->release_stream_after_meeting(false));
}

// An interrupted meeting as a crash leaves it: a closed Me segment of 2 s,
// then a second one torn after its first page (25 packets, 500 ms).
void write_interrupted_meeting(const std::filesystem::path& folder, std::uint64_t t0) {
    std::filesystem::create_directories(folder);
    auto index = store::open_index(folder);
    ASSERT_TRUE(index);
    const std::vector<Entry> entries = {
        Entry{Entry::Meta{.t_ms = t0, .title = "Weekly", .platform = "windows", .seg_ms = 30000, .complexity = 5,
                          .kind = MeetingKind::in_person}},
        Entry{Entry::Lang{.t_ms = t0, .lang = "auto"}},
        Entry{Entry::Start{.t_ms = t0, .pid = 1, .resume = false}},
        Entry{Entry::Seg{.t_ms = t0, .ch = store::Channel::me, .seq = 1, .file = "me-000001.ogg"}},
        Entry{Entry::Close{.ch = store::Channel::me, .seq = 1, .dur_ms = 2000}},
        Entry{Entry::Seg{.t_ms = t0 + 2000, .ch = store::Channel::me, .seq = 2, .file = "me-000002.ogg"}},
    };
    for (const auto& e : entries) ASSERT_TRUE(store::append_entry(*index, e));
    // Only the torn file is created. Segment 1 exists just as journal entries, its 2000 ms coming
    // from its close entry.
    auto torn = segment::SegmentFile::create(folder / "me-000002.ogg", 2);
    ASSERT_TRUE(torn);
    const std::vector<std::uint8_t> packet = {0xf8, 0xff, 0xfe};
    // At 20 ms a packet, 30 packets are 600 ms, but only the 25 of the first page reach the file.
    // The last five are lost, so recovery finds 500 ms.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(torn->add_packet(packet));
}

TEST_F(RecorderTest, AnInterruptedMeetingContinuesAfterAGapAndAFinishedOneIsRefused) {
    // A start 60 s ago keeps recorded time and wall time well apart: an elapsed time that counted
    // the interruption would be about 60000 ms, far above the 5000 ms limit below.
    const std::uint64_t t0 = message_time_ms() - 60000;
    write_interrupted_meeting(dir / "meeting", t0);
    auto o = options();
    o.resume = true;
    auto rec = start(std::move(o));
    ASSERT_TRUE(rec) << rec.error();
    ASSERT_TRUE(eventually([&] { return !sink->all().empty(); }));
    const auto first = sink->all().front();
    EXPECT_EQ(first.started_ms, t0) << "the meeting's first start";
    // 2000 ms from the closed segment plus 500 ms recovered from the torn one.
    EXPECT_GE(first.elapsed_ms, 2500u) << "the recording time goes on from before the interruption";
    EXPECT_LT(first.elapsed_ms, 5000u) << "without the interruption";
    const std::vector<float> block(960, 0.25f);
    for (int i = 0; i < 60; ++i) host->push_f32_to_device(mic, block);
    ASSERT_TRUE(stop_recorder(std::move(*rec), k_reason_user));

    auto entries = store::read_index(dir / "meeting");
    ASSERT_TRUE(entries);
    // Skips the six seeded entries, leaving what the continuation wrote.
    std::vector<Entry> appended(entries->begin() + 6, entries->end());
    // The recovered close, the start, the gap, a new segment and the stop make five.
    ASSERT_GE(appended.size(), 5u);
    auto* recovered = std::get_if<Entry::Close>(&appended[0].value);
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(recovered->seq, 2u);
    EXPECT_EQ(recovered->dur_ms, 500u);
    EXPECT_TRUE(recovered->recovered);
    auto* start_entry = std::get_if<Entry::Start>(&appended[1].value);
    ASSERT_NE(start_entry, nullptr);
    EXPECT_TRUE(start_entry->resume);
    auto* gap = std::get_if<Entry::Gap>(&appended[2].value);
    ASSERT_NE(gap, nullptr);
    // The gap runs from the end of the recovered audio to the new start: segment 2 began at t0 +
    // 2000 and held 500 ms, hence t0 + 2500. It names no channel.
    EXPECT_EQ(*gap, (Entry::Gap{.t_ms = start_entry->t_ms, .from_ms = t0 + 2500, .ch = std::nullopt, .why = "interrupted"}));
    auto* next = std::get_if<Entry::Seg>(&appended[3].value);
    ASSERT_NE(next, nullptr) << "no meta and no lang for a continuation";
    // Numbering goes on after the torn segment 2, so its number and file name are not used again.
    EXPECT_EQ(next->seq, 3u);
    EXPECT_EQ(last_stop_reason(dir / "meeting"), "user");

    // Now the meeting has its stop: a second continuation is refused and appends nothing.
    const auto size = std::filesystem::file_size(dir / "meeting" / "index.jsonl");
    auto again = options();
    again.resume = true;
    auto refused = start(std::move(again));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "meeting_finished");
    EXPECT_EQ(std::filesystem::file_size(dir / "meeting" / "index.jsonl"), size);
}

// Compares the exact text, which pins the key order as well as the values. An empty warnings list
// is still written as [], while reason appears only once it is set.
TEST(MeetingEventsTest, StateAndLevelsSerialiseInTheirKeyOrder) {
    MeetingStateEvent event{.id = "m1",
                            .state = RecorderState::recording,
                            .title = "T",
                            .kind = MeetingKind::call,
                            .elapsed_ms = 1500,
                            .started_ms = 7,
                            .warnings = {"me_dead", "me_silent"}};
    EXPECT_EQ(ser_state_event(event).dump(),
              R"({"id":"m1","state":"recording","title":"T","kind":"call","elapsed_ms":1500,"started_ms":7,"warnings":["me_dead","me_silent"]})");
    event.state = RecorderState::stopped;
    event.warnings.clear();
    event.reason = "silence";
    EXPECT_EQ(ser_state_event(event).dump(),
              R"({"id":"m1","state":"stopped","title":"T","kind":"call","elapsed_ms":1500,"started_ms":7,"warnings":[],"reason":"silence"})");
    // JSON has no NaN, so a level that is not a number comes out as null and its key stays in
    // place.
    EXPECT_EQ(ser_levels({.id = "m1", .me = 0.5f, .them = std::numeric_limits<float>::quiet_NaN(), .elapsed_ms = 3}).dump(),
              R"({"id":"m1","me":0.5,"them":null,"elapsed_ms":3})");
}

}  // namespace
}  // namespace vesk_lib::meetings::recorder
