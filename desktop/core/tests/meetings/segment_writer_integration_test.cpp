// The segment writer and its track pipeline, one message and one tick at a
// time on a manual clock, writing real segment files and a real journal:
// where segments end, gaps, the rate check, pause and resume, warnings and
// the automatic stops, and what a crash leaves on the disk.
#include "meetings/segment_writer.h"

#include <cmath>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "meetings/journal.h"
#include "meetings/segment_file.h"
#include "meetings/store.h"
#include "meetings/track_pipeline.h"
#include "slots/slots.h"
#include "support/command_output.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace vesk_lib::meetings::recorder {
namespace {

using namespace std::chrono_literals;
using store::Entry;
using store::MeetingKind;
using store::RecorderState;
using vesk_test::TempDir;

constexpr std::int64_t k_start_ms = 1'700'000'000'000;
constexpr std::string_view k_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

// Keeps events in order of arrival. Tests take states.back() as the latest picture and use
// positions in levels to tell the events before a pause from those after it.
struct SegmentRecordingSink final : RecorderSink {
    std::vector<MeetingStateEvent> states;
    std::vector<MeetingLevels> levels;
    void on_meeting_state(const MeetingStateEvent& event) override { states.push_back(event); }
    void on_meeting_levels(const MeetingLevels& l) override { levels.push_back(l); }
};

// Stands where the uploader would: both callbacks only record, so a test can compare the reported
// segments with the journal's close entries and check that the end is reported once.
struct RecordingHook final : uploader::UploaderHook {
    RecordingHook() : UploaderHook("/nonexistent") {}
    std::vector<uploader::ChunkReport> chunks;
    int finished_calls = 0;
    void chunk_closed(const uploader::ChunkReport& chunk) override { chunks.push_back(chunk); }
    void finished(std::string_view) override { ++finished_calls; }
};

// One journal entry as a short line, for comparing whole journals.
std::string describe(const Entry& entry) {
    // Times and file names are left out, so the lines stay the same whatever the clock says; a
    // closed segment gives for example "close me 2 1600 silent". Kinds without a branch of their
    // own all become "other".
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Entry::Seg>) {
                return "seg " + std::string(store::channel_text(e.ch)) + " " + std::to_string(e.seq);
            } else if constexpr (std::is_same_v<T, Entry::Close>) {
                return "close " + std::string(store::channel_text(e.ch)) + " " + std::to_string(e.seq) + " " +
                       std::to_string(e.dur_ms) + (e.silent ? " silent" : "") + (e.recovered ? " recovered" : "");
            } else if constexpr (std::is_same_v<T, Entry::Gap>) {
                return "gap " + (e.ch ? std::string(store::channel_text(*e.ch)) : "both") + " " + e.why;
            } else if constexpr (std::is_same_v<T, Entry::Pause>) {
                return "pause";
            } else if constexpr (std::is_same_v<T, Entry::Resume>) {
                return "resume";
            } else if constexpr (std::is_same_v<T, Entry::Warn>) {
                return "warn " + e.what;
            } else if constexpr (std::is_same_v<T, Entry::Stop>) {
                return "stop " + e.reason;
            } else if constexpr (std::is_same_v<T, Entry::Lang>) {
                return "lang " + e.lang;
            } else {
                return "other";
            }
        },
        entry.value);
}

// A tone counts as voice, zeros are exact silence, and hiss is neither silent nor voiced, which
// tells the silent warnings apart from the unheard one.
enum class Sound { tone, zeros, hiss };

// `ms` of sound at `rate`, continuing the tone's phase from `first`.
std::vector<float> sound(Sound kind, std::size_t count, std::uint64_t first, std::uint32_t rate) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Time is the running sample index over the rate, so a caller that advances first by count
        // gets an unbroken sine although each buffer is built alone.
        const double t = static_cast<double>(first + i) / rate;
        switch (kind) {
            case Sound::tone: out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t)); break;
            case Sound::zeros: out[i] = 0.0f; break;
            // Not exactly zero, yet far below a voiced frame.
            case Sound::hiss: out[i] = (i % 2 ? 0.0005f : -0.0005f); break;
        }
    }
    return out;
}

// Drives a SegmentWriter by hand: make builds and starts one on the current folder, feed and
// feed_both move the clock and hand over audio, idle moves it and reports timeouts, and the
// journal helpers read back what reached the disk. Time passes only in these calls and in explicit
// steps of manual, so expected times follow from the lengths passed in.
class SegmentWriterTest : public ::testing::Test {
protected:
    // The manual clock takes the place of the installed one, so the writer and now() agree on the
    // time. TearDown installs a system clock again for the tests that follow.
    void SetUp() override { clock::install_clock(manual); }
    void TearDown() override { clock::install_clock(std::make_shared<clock::SystemClock>()); }

    std::uint64_t now() { return static_cast<std::uint64_t>(manual->now_ms()); }

    // The defaults are a silence stop after 5 minutes and a maximum length of 4 hours. Another
    // call within a test replaces the writer but opens the index in folder as it finds it, so
    // tests that loop over cases first remove the old files. A failed assertion in here returns
    // from make only, not from the test.
    void make(MeetingKind kind = MeetingKind::call, std::uint64_t auto_stop_ms = 300000,
              std::uint64_t max_length_ms = 14400000) {
        WriterState state;
        state.tracks.tracks[0] = segment::new_track(folder, store::Channel::me, 0, 30000, 5);
        state.tracks.tracks[1] = segment::new_track(folder, store::Channel::them, 0, 30000, 5);
        state.tracks.id = k_id;
        state.tracks.hook = listener;
        state.tracks.window_shown = window_shown;
        state.tracks.origin_ms = now();
        state.tracks.echo_check = echo;
        auto index = store::open_index(folder);
        ASSERT_TRUE(index) << index.error();
        state.journal = std::make_unique<store::IndexFile>(std::move(*index));
        state.dropped = dropped;
        state.title = "Weekly";
        state.kind = kind;
        state.sink = sink;
        state.shared_state = shared;
        state.auto_stop_ms = auto_stop_ms;
        state.max_length_ms = max_length_ms;
        state.started_ms = now();
        state.in_person = kind == MeetingKind::in_person;
        writer = std::make_unique<SegmentWriter>(std::move(state));
        writer->start();
    }

    // Buffers of `step_ms` on the track for `ms`, each sent when its audio has
    // been captured, as a microphone callback would.
    void feed(Channel channel, std::uint64_t ms, Sound kind, std::uint32_t rate = 16000, std::uint64_t step_ms = 20) {
        const std::size_t per_buffer = rate * step_ms / 1000;
        // Only whole buffers are sent, so a length that is no multiple of the step is rounded up:
        // 29000 ms in steps of 30 are 967 buffers, 29010 ms. The loop also ends once the writer
        // has finished, which leaves the clock at the moment of the stop.
        for (std::uint64_t done = 0; done < ms && !writer->finished(); done += step_ms) {
            // The clock moves first because t_ms marks the end of the buffer's audio, not its
            // start.
            manual->advance(std::chrono::milliseconds(step_ms));
            auto& phase = channel == Channel::Me ? me_phase : them_phase;
            writer->handle(Samples{.channel = channel, .t_ms = now(), .samples = sound(kind, per_buffer, phase, rate)});
            phase += per_buffer;
        }
    }
    // Both tracks at once, buffer by buffer.
    void feed_both(std::uint64_t ms, Sound me, Sound them, std::uint64_t step_ms = 100) {
        const std::size_t per_buffer = 16000 * step_ms / 1000;
        for (std::uint64_t done = 0; done < ms && !writer->finished(); done += step_ms) {
            // One step serves both tracks, so the two buffers carry the same t_ms. Moving the
            // clock for each buffer would make both sources look half as fast as they are.
            manual->advance(std::chrono::milliseconds(step_ms));
            writer->handle(Samples{.channel = Channel::Me, .t_ms = now(), .samples = sound(me, per_buffer, me_phase, 16000)});
            writer->handle(
                Samples{.channel = Channel::Them, .t_ms = now(), .samples = sound(them, per_buffer, them_phase, 16000)});
            me_phase += per_buffer;
            them_phase += per_buffer;
        }
    }
    // Time passes without any message; the writer's waits time out.
    void idle(std::uint64_t ms, std::uint64_t step_ms = 1000) {
        for (std::uint64_t done = 0; done < ms && !writer->finished(); done += step_ms) {
            manual->advance(std::chrono::milliseconds(step_ms));
            writer->on_timeout();
        }
    }

    std::vector<std::string> journal() {
        std::vector<std::string> out;
        auto entries = store::read_index(folder);
        EXPECT_TRUE(entries) << entries.error();
        if (entries)
            for (const auto& e : *entries) out.push_back(describe(e));
        return out;
    }
    std::vector<std::string> journal_of(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& line : journal())
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }
    std::vector<Entry> entries() {
        // Unlike journal, this reports nothing when reading fails, so callers that need entries
        // must check for an empty list.
        auto read = store::read_index(folder);
        return read ? *read : std::vector<Entry>{};
    }

    // Comes first because folder is initialised from it; members are destroyed in reverse, so it
    // also outlives the writer working in it.
    TempDir dir;
    // The meeting's folder; tests that list the meeting as the store does put it under dir, named by its id.
    std::filesystem::path folder = dir.path();
    std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>(k_start_ms);
    std::shared_ptr<SegmentRecordingSink> sink = std::make_shared<SegmentRecordingSink>();
    std::shared_ptr<RecordingHook> listener = std::make_shared<RecordingHook>();
    std::shared_ptr<std::atomic<bool>> window_shown = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<SharedRecorderState> shared = std::make_shared<SharedRecorderState>();
    bool echo = false;
    std::unique_ptr<SegmentWriter> writer;
    std::uint64_t me_phase = 0;
    std::uint64_t them_phase = 0;
    vesk_test::LogCapture logs;
};

struct BoundaryCase {
    const char* name;
    bool window_shown;
    std::vector<std::pair<std::uint64_t, Sound>> me;  // stretches of sound, in order
    std::vector<std::string> closes;                  // every close entry after the stop
};

// The flag window_shown picks the limits: 30 s when hidden, 10 s when shown, and when shown also
// 400 ms of quiet once 6 s have passed. The Stop closes what is left, so the lengths add up to the
// audio fed: 30 + 30 + 5 = 65 s.
TEST_F(SegmentWriterTest, SegmentsEndByLengthOrAtAPauseWhileTheWindowIsShown) {
    const std::vector<BoundaryCase> cases = {
        {"hidden: 30 s segments", false, {{65000, Sound::tone}},
         {"close me 1 30000", "close me 2 30000", "close me 3 5000"}},
        {"shown: 10 s of continuous speech", true, {{22000, Sound::tone}},
         {"close me 1 10000", "close me 2 10000", "close me 3 2000"}},
        // 350 voiced frames, then the 20th quiet one ends the segment.
        {"shown: 400 ms of quiet after 6 s", true, {{7000, Sound::tone}, {2000, Sound::zeros}},
         {"close me 1 7400", "close me 2 1600 silent"}},
        {"shown: a pause before 6 s does not end it", true,
         {{3000, Sound::tone}, {1000, Sound::zeros}, {8000, Sound::tone}},
         {"close me 1 10000", "close me 2 2000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        listener->chunks.clear();
        window_shown->store(c.window_shown);
        make(MeetingKind::in_person);
        // The stretches follow one another without a break. In the third case 7000 ms of tone are
        // 350 frames, 20 quiet frames bring the end to 7400 ms, and the other 1600 ms of zeros
        // close as a silent segment at the stop.
        for (auto [ms, kind] : c.me) feed(Channel::Me, ms, kind);
        writer->handle(Stop{.reason = "user"});
        EXPECT_EQ(journal_of("close"), c.closes);
        EXPECT_EQ(listener->chunks.size(), c.closes.size()) << "every closed segment reaches the uploader";
        ASSERT_FALSE(listener->chunks.empty());
        EXPECT_EQ(listener->chunks.front().path, dir.path() / "me-000001.ogg");
        EXPECT_EQ(listener->chunks.front().start_ms, 0u) << "on the recording's time line";
        for (std::size_t i = 1; i < listener->chunks.size(); ++i)
            EXPECT_EQ(listener->chunks[i].start_ms, listener->chunks[i - 1].start_ms + listener->chunks[i - 1].dur_ms)
                << "segments follow one another without a hole";
    }
}

TEST_F(SegmentWriterTest, ASegmentDecodesToItsJournaledLengthAndACrashKeepsWholePages) {
    make(MeetingKind::in_person);
    feed(Channel::Me, 31000, Sound::tone);
    ASSERT_EQ(journal_of("close"), (std::vector<std::string>{"close me 1 30000"}));

    const auto first = dir.path() / "me-000001.ogg";
    const std::vector<float> pcm = vesk_test::decode_opus(first, 16000);
    EXPECT_EQ(pcm.size(), 30000u * 16) << "the decoder reads every journaled sample";
    double sum = 0;
    // The level is taken after the first second, clear of the codec's start. A sine of amplitude
    // 0.3 has an RMS of 0.3 / sqrt(2), about 0.212.
    for (std::size_t i = 16000; i < pcm.size(); ++i) sum += pcm[i] * pcm[i];
    EXPECT_NEAR(std::sqrt(sum / static_cast<double>(pcm.size() - 16000)), 0.3 / std::numbers::sqrt2, 0.03)
        << "the tone came through";
    EXPECT_EQ(segment::measure_segment(first), 30000u);

    // The second segment is open, 1 s in, when the process dies: whole pages
    // of 25 packets reached the disk, the held packet did not.
    writer.reset();
    // Destroying the writer without a Stop adds nothing to the file. 50 packets went in, but the
    // 50th was still held back, so the second page was not complete and only the first 25 packets,
    // 500 ms, can be read.
    EXPECT_EQ(segment::measure_segment(dir.path() / "me-000002.ogg"), 500u);
    EXPECT_EQ(journal().back(), "seg me 2") << "no close entry for the torn segment";
}

// A gap entry spans from_ms to t_ms. The 2 s, 1 s and 1 s of audio become three segments, parted
// by the stall and by the output_changed note. The output_lost note finds nothing open, so it adds
// a gap but no close.
TEST_F(SegmentWriterTest, StallsAndSourceNotesCloseTheSegmentAndJournalAGap) {
    make();
    feed(Channel::Them, 2000, Sound::tone);
    const std::uint64_t end_of_audio = now();
    manual->advance(2500ms);  // the loopback delivered nothing for 2.5 s
    // The first buffer arrives 2520 ms after the one before it but holds 20 ms of audio, so the
    // gap ends where that audio begins, 2500 ms after end_of_audio.
    feed(Channel::Them, 1000, Sound::tone);
    // Stamped 300 ms ahead, so the note lies after the end of the segment it closes and from_ms
    // comes out below t_ms.
    writer->handle(SourceNote{.channel = Channel::Them, .t_ms = now() + 300, .text = "output_changed"});
    // A note with nothing open, and a first buffer after it that is no stall.
    manual->advance(5000ms);
    writer->handle(SourceNote{.channel = Channel::Them, .t_ms = now(), .text = "output_lost"});
    manual->advance(5000ms);
    // 5 s have passed since the note, yet no stall entry follows: the note has already accounted
    // for the break, and the count of gaps stays at 3.
    feed(Channel::Them, 1000, Sound::tone);
    writer->handle(Stop{.reason = "user"});

    EXPECT_EQ(journal_of("close them").size(), 3u);
    const auto all = entries();
    std::vector<Entry::Gap> gaps;
    for (const auto& e : all)
        if (auto* g = std::get_if<Entry::Gap>(&e.value)) gaps.push_back(*g);
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_EQ(gaps[0].why, "stall");
    EXPECT_NEAR(static_cast<double>(gaps[0].from_ms), static_cast<double>(end_of_audio), 1.0)
        << "from the end of the audio before the stall";
    EXPECT_NEAR(static_cast<double>(gaps[0].t_ms), static_cast<double>(end_of_audio + 2500), 1.0);
    EXPECT_EQ(gaps[1].why, "output_changed");
    EXPECT_LT(gaps[1].from_ms, gaps[1].t_ms) << "from the end of the segment it closed";
    EXPECT_EQ(gaps[2].why, "output_lost");
    EXPECT_EQ(gaps[2].from_ms, gaps[2].t_ms) << "nothing was open";
    EXPECT_EQ(journal_of("seg them"), (std::vector<std::string>{"seg them 1", "seg them 2", "seg them 3"}));
}

// A buffer lasts 20 ms on the clock in every case; the case sets how many samples it holds and at
// which rate the track starts to read them.
struct RateCase {
    const char* name;
    std::uint32_t announced;  // 0: the track's initial 16000
    std::uint32_t delivered;
    std::uint32_t expected;
    bool corrected;
    double audio_ms;  // encoded in all
};

// While the rate is wrong, a buffer is encoded too long or too short. 48 kHz read as 16 kHz turns
// 960 samples into 60 ms, so the first 100 buffers give 6000 ms and the 200 after the correction
// 4000 ms. At 37 kHz, 740 samples become 46.25 ms and the total is 8625 ms. 44.1 kHz read as 48
// kHz is left alone: 300 * 18.375 = 5512.5 ms.
TEST_F(SegmentWriterTest, ARateThatTheSourceDoesNotKeepIsMeasuredAndCorrected) {
    const std::vector<RateCase> cases = {
        // 100 buffers of 20 ms pass at the wrong rate before two windows
        // agree; the 200 after them keep to the wall clock.
        {"48 kHz on a track still at 16 kHz", 0, 48000, 48000, true, 100 * 960 / 16.0 + 4000},
        {"37 kHz matches no standard rate", 0, 37000, 37000, true, 100 * 740 / 16.0 + 4000},
        {"44.1 kHz on 48 kHz is only 8 % off", 48000, 44100, 48000, false, 300 * 882 / 48.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        vesk_test::LogCapture lines;
        make(MeetingKind::in_person);
        if (c.announced) writer->handle(Rate{.channel = Channel::Me, .rate = c.announced});
        // The buffers hold `delivered` samples a second, whatever was announced.
        feed(Channel::Me, 6000, Sound::tone, c.delivered);
        writer->handle(Stop{.reason = "user"});
        EXPECT_EQ(lines.matching("rate mismatch").size(), c.corrected ? 1u : 0u);
        if (c.corrected) {
            EXPECT_TRUE(lines.contains("me: source rate " + std::to_string(c.expected) + " Hz (was 16000)"));
        }
        std::uint64_t total = 0;
        for (const auto& e : entries())
            if (auto* close = std::get_if<Entry::Close>(&e.value)) total += close->dur_ms;
        EXPECT_NEAR(static_cast<double>(total), c.audio_ms, 40.0);
    }
}

TEST_F(SegmentWriterTest, ADeviceSwitchMidMeetingKeepsTheTimeLine) {
    make(MeetingKind::in_person);
    writer->handle(Rate{.channel = Channel::Me, .rate = 48000});
    feed(Channel::Me, 3000, Sound::tone, 48000);
    writer->handle(Rate{.channel = Channel::Me, .rate = 44100});
    writer->handle(Rate{.channel = Channel::Me, .rate = 44100});  // the same rate again: nothing
    feed(Channel::Me, 3000, Sound::tone, 44100);
    writer->handle(Stop{.reason = "user"});
    // The two changes are 16000 to 48000 and 48000 to 44100; the repeated 44100 logs nothing.
    EXPECT_EQ(logs.matching("me: source rate").size(), 2u);
    auto closes = journal_of("close");
    ASSERT_EQ(closes.size(), 1u) << "one segment across the switch";
    std::uint64_t dur = 0;
    for (const auto& e : entries())
        if (auto* close = std::get_if<Entry::Close>(&e.value)) dur = close->dur_ms;
    // Each half is read at its own rate, 960 and then 882 samples per 20 ms, so both last 3 s. Had
    // the track stayed at 48 kHz, the second half would shrink to about 2756 ms.
    EXPECT_NEAR(static_cast<double>(dur), 6000.0, 20.0) << "as long as the time that passed";
}

TEST_F(SegmentWriterTest, PauseClosesBothTracksAndFreezesTheRecordingTime) {
    make();
    feed_both(2000, Sound::tone, Sound::tone);
    shared->state = RecorderState::paused;  // as set_paused leaves it
    writer->handle(Pause{});
    const auto elapsed_at_pause = sink->states.back().elapsed_ms;
    EXPECT_EQ(elapsed_at_pause, 2000u);
    const auto levels_before = sink->levels.size();
    feed_both(60000, Sound::tone, Sound::tone);  // discarded, and no warning nor stop while paused
    // With the 60 s before, the pause lasts 360 s, longer than the 5 minute silence stop this
    // writer was given. Steps of 100 ms make about 3600 ticks, so the loop below has plenty of
    // levels to check.
    idle(300000, 100);
    ASSERT_GT(sink->levels.size(), levels_before + 2000);
    for (std::size_t i = levels_before; i < sink->levels.size(); ++i) {
        EXPECT_EQ(sink->levels[i].elapsed_ms, elapsed_at_pause);
        EXPECT_EQ(sink->levels[i].me, 0.0f);
    }
    EXPECT_FALSE(writer->finished());
    shared->state = RecorderState::recording;
    writer->handle(Resume{});
    feed_both(1000, Sound::tone, Sound::tone);
    writer->handle(Stop{.reason = "user"});

    // The order counts: both closes come before the pause entry, new segments open only after
    // resume, and the 60 s of tone sent in between leave no entry at all.
    EXPECT_EQ(journal_of(""), (std::vector<std::string>{"seg me 1", "seg them 1", "close me 1 2000", "close them 1 2000",
                                                        "pause", "resume", "seg me 2", "seg them 2", "close me 2 1000",
                                                        "close them 2 1000", "stop user"}));
    EXPECT_EQ(sink->states.back().elapsed_ms, 3000u) << "the pause is not recording time";
}

// The 5 s of idle time after the Pause must not count: elapsed stays at the 1000 ms of audio. The
// pause has already closed the segment, so the Stop writes no second close.
TEST_F(SegmentWriterTest, AStopWhilePausedReportsTheTimeUpToThePause) {
    make(MeetingKind::in_person);
    feed(Channel::Me, 1000, Sound::tone);
    writer->handle(Pause{});
    idle(5000);
    writer->handle(Stop{.reason = "user"});
    EXPECT_EQ(journal_of(""), (std::vector<std::string>{"seg me 1", "close me 1 1000", "pause", "stop user"}));
    EXPECT_EQ(sink->states.back().elapsed_ms, 1000u);
    EXPECT_EQ(sink->states.back().state, RecorderState::stopped);
    EXPECT_EQ(shared->state, RecorderState::stopped);
    EXPECT_EQ(listener->finished_calls, 1);
}

struct AutoStopCase {
    const char* name;
    MeetingKind kind;
    std::uint64_t auto_stop_ms;
    std::uint64_t max_length_ms;
    std::string reason;
    std::uint64_t at_ms;  // elapsed at the stop
};

TEST_F(SegmentWriterTest, TheWriterStopsByItselfAfterSilenceOrAtTheMaximumLength) {
    // In a call the silence stop is the smaller of the setting and 180000 ms; in person it is the
    // setting alone.
    const std::vector<AutoStopCase> cases = {
        {"a call waits at most 3 minutes", MeetingKind::call, 600000, 14400000, "silence", 180000},
        {"in person the setting counts", MeetingKind::in_person, 600000, 14400000, "silence", 600000},
        {"0 switches the silence stop off", MeetingKind::in_person, 0, 1000000, "max_length", 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "index.jsonl");
        sink->states.clear();
        make(c.kind, c.auto_stop_ms, c.max_length_ms);
        // idle ends as soon as the writer has finished, so the extra 10 s pass only if the stop
        // comes late, and the elapsed time below would then show it.
        idle(c.at_ms + 10000);
        ASSERT_TRUE(writer->finished());
        ASSERT_TRUE(sink->states.back().reason);
        EXPECT_EQ(*sink->states.back().reason, c.reason);
        EXPECT_EQ(sink->states.back().elapsed_ms, c.at_ms);
        EXPECT_TRUE(sink->states.back().warnings.empty());
        EXPECT_EQ(journal().back(), "stop " + c.reason);
        if (c.reason == "max_length") {
            // A limit of 1000000 ms less 15 minutes puts the warning at 100000 ms.
            EXPECT_EQ(journal_of("warn max_length_soon").size(), 1u) << "journaled once, 15 minutes before";
        }
    }
}

TEST_F(SegmentWriterTest, WarningsAreRaisedJournaledOnceAndPublishedInByteOrder) {
    std::vector<slots::DiagnosticsEvent> diagnostics;
    slots::slots().record_diagnostics = [&](const slots::DiagnosticsEvent& e) { diagnostics.push_back(e); };
    make();
    // Them is silent (exact zeros) and Me is dead (nothing at all): after 30 s
    // both codes stand, plus the call that seems over after 2 minutes.
    feed(Channel::Them, 31000, Sound::zeros, 16000, 100);
    ASSERT_FALSE(sink->states.empty());
    EXPECT_EQ(sink->states.back().warnings, (std::vector<std::string>{"me_dead", "me_silent", "them_silent"}));
    EXPECT_FALSE(sink->states.back().reason);
    feed(Channel::Them, 1000, Sound::tone, 16000, 100);  // one sound from Them ends them_silent for good
    // These 40 s of zeros are longer than the 30 s that raised the warning before, yet them_silent
    // does not come back.
    feed(Channel::Them, 40000, Sound::zeros, 16000, 100);
    EXPECT_EQ(sink->states.back().warnings, (std::vector<std::string>{"me_dead", "me_silent"}));
    EXPECT_EQ(journal_of("warn"), (std::vector<std::string>{"warn me_dead", "warn me_silent", "warn them_silent"}));

    // Me comes back with hiss: not dead, not silent, but unheard while Them talks.
    feed_both(80000, Sound::hiss, Sound::tone);
    // Hiss ends me_dead because buffers arrive, and me_silent because the samples are not exact
    // zeros. It is no voice either, so me_unheard takes their place.
    EXPECT_EQ(sink->states.back().warnings, (std::vector<std::string>{"me_unheard"}));
    EXPECT_EQ(logs.matching("no voiced chunk for").size(), 1u) << "once per raise";
    EXPECT_EQ(journal_of("warn me_unheard").size(), 1u);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].kind, "meetings");
    EXPECT_EQ(diagnostics[0].title, "we can't hear you: no Me voice while Them talks");
    EXPECT_EQ(diagnostics[0].top_frame, "meetings::recorder");
    feed_both(2000, Sound::tone, Sound::tone);
    // With the window hidden a segment runs for 30 s, so the 32 s of tone in all take in at least
    // one close of a Me segment, which is what can clear the warning.
    feed_both(30000, Sound::tone, Sound::tone);
    EXPECT_TRUE(sink->states.back().warnings.empty()) << "a voiced Me segment clears it";
    slots::slots().record_diagnostics = nullptr;
}

TEST_F(SegmentWriterTest, DroppedBuffersAreLoggedWithTheirRunningTotal) {
    make(MeetingKind::in_person);
    dropped->store(3);
    idle(200, 100);
    dropped->store(5);
    // Two ticks follow each change of the counter but only one line is logged, since a line is due
    // only when the total has moved. It gives the total, 5, not the 2 that were added.
    idle(200, 100);
    EXPECT_EQ(logs.matching("buffers dropped (queue full)").size(), 2u);
    EXPECT_TRUE(logs.contains("[meetings] 5 buffers dropped (queue full)"));
}

TEST_F(SegmentWriterTest, EchoRangesMarkMeFramesFarBelowThem) {
    // Me frames 0-9 own voice, 10-29 at a twentieth of Them (echo), 30-39 own voice.
    std::deque<segment::FrameStat> me;
    std::deque<segment::FrameStat> them;
    for (int i = 0; i < 40; ++i) {
        const bool echo_part = i >= 10 && i < 30;
        me.push_back({.t = i * 20.0, .seq = 1, .rms = echo_part ? 0.01f : 0.2f});
        them.push_back({.t = i * 20.0, .seq = 1, .rms = echo_part ? 0.2f : 0.0f});
    }
    // Frames 10 to 29 start at 200 and 580 ms; with the 20 ms of the last one the range ends at
    // 600.
    EXPECT_EQ(echo_ranges(me, them, 1), (std::vector<EchoRange>{EchoRange{200, 600}}));
    EXPECT_TRUE(echo_ranges(me, them, 2).empty()) << "only the closing segment's frames";
    // 100 ms of echo is too short to count.
    for (int i = 15; i < 30; ++i) me[i].rms = 0.2f, them[i].rms = 0.0f;
    // Only frames 10 to 14 are left far below Them, 5 frames of 20 ms.
    EXPECT_TRUE(echo_ranges(me, them, 1).empty());
}

// Runs an action when a log line with the fragment is written, on the
// writing thread: the moment a test needs to change the world mid-call.
class OnLogLine {
public:
    // The sink is registered for as long as the object lives, so its scope sets when the action
    // can run, and what the action refers to must outlive it.
    OnLogLine(std::string fragment, std::function<void()> action)
        : m_sink(std::make_shared<Sink>(std::move(fragment), std::move(action))) {
        log::add_sink(m_sink);
    }
    ~OnLogLine() { log::remove_sink(m_sink); }

private:
    // base_sink holds its mutex while sink_it_ runs, so the action must not write a log line that
    // comes back to this sink: a std::mutex cannot be locked twice by the same thread.
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        Sink(std::string f, std::function<void()> a) : fragment(std::move(f)), action(std::move(a)) {}
        std::string fragment;
        std::function<void()> action;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (std::string_view(msg.payload.data(), msg.payload.size()).find(fragment) != std::string_view::npos) action();
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> m_sink;
};

struct FailedWriteCase {
    const char* name;
    bool them_records;
    // The file size limit, from the files after 2 s of recording; 0 for none.
    std::function<std::uint64_t(std::uint64_t largest_segment, std::uint64_t journal)> limit;
    // Room comes back as soon as the writer reports the failure.
    bool room_at_stop;
    // What runs into the limit.
    std::function<void()> then;
    // A close the pipeline had queued before the failure, journaled as it was.
    std::optional<std::string> kept_close;
};

TEST_F(SegmentWriterTest, AFailedWriteEndsTheMeetingWithEverySegmentClosedAndListed) {
    // The lambdas read folder and writer when they run, so they see what the loop has set up for
    // their case, not the values the fixture began with.
    const std::vector<FailedWriteCase> cases = {
        {"a segment file cannot grow: the disk stays full", true,
         [](std::uint64_t largest, std::uint64_t) { return largest + 100; }, false,
         [this] { feed_both(2000, Sound::tone, Sound::tone); }},
        {"a journal line is torn, then the disk has room again", false,
         [](std::uint64_t, std::uint64_t journal) { return journal + 10; }, true,
         [this] { writer->handle(SourceNote{.channel = Channel::Them, .t_ms = now(), .text = "output_lost"}); }},
        {"the next segment file cannot be created", false, [](std::uint64_t, std::uint64_t) { return 0; }, false,
         [this] {
             // A directory under the next segment's name makes its creation fail. After the first
             // 2 s, 933 buffers of 30 ms reach 29990 ms; the next one completes frame 1500, which
             // closes segment 1 at 30000 ms, and frame 1501, which needs segment 2. The close is
             // therefore already queued when the failure comes, and feed sends nothing more once
             // the writer has finished.
             std::filesystem::create_directory(folder / "me-000002.ogg");
             // Buffers of 30 ms: the one that ends the first segment also begins the next.
             feed(Channel::Me, 29000, Sound::tone, 16000, 30);
         },
         "close me 1 30000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        folder = dir.path() / std::string(k_id);
        std::filesystem::create_directories(folder);
        listener->chunks.clear();
        listener->finished_calls = 0;
        shared->state = RecorderState::recording;
        vesk_test::LogCapture lines;
        make();
        if (c.them_records)
            feed_both(2000, Sound::tone, Sound::tone);
        else
            feed(Channel::Me, 2000, Sound::tone);
        const std::uint64_t journal_bytes = std::filesystem::file_size(folder / "index.jsonl");
        std::uint64_t largest = 0;
        for (const auto& name : {"me-000001.ogg", "them-000001.ogg"})
            if (std::filesystem::exists(folder / name))
                largest = std::max<std::uint64_t>(largest, std::filesystem::file_size(folder / name));
        // The limit applies to each file by its own size. In the first case it is 100 bytes above
        // the largest segment, which leaves the journal over 1100 bytes for the closes and the
        // stop.
        ASSERT_GT(largest, journal_bytes + 1000) << "the journal must have room while the segments have none";
        {
            std::optional<vesk_test::FileSizeLimit> full;
            if (const auto limit = c.limit(largest, journal_bytes)) full.emplace(limit);
            // Declared after full, so it is destroyed first and its action cannot reach a limit
            // that is gone. Lifting the limit on the failure line itself gives the writer room for
            // the closes and the stop entry that follow.
            std::optional<OnLogLine> room;
            if (c.room_at_stop) room.emplace("write failed, stopping", [&] { full->lift(); });
            c.then();
        }
        ASSERT_TRUE(writer->finished());
        EXPECT_TRUE(lines.contains("[meetings] write failed, stopping: ")) << "the cause is logged";
        EXPECT_EQ(shared->state, RecorderState::stopped);
        ASSERT_TRUE(sink->states.back().reason);
        EXPECT_EQ(*sink->states.back().reason, "error");
        EXPECT_EQ(listener->finished_calls, 1);

        const auto all = entries();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(describe(all.back()), "stop error");
        std::vector<std::string> opened;
        std::vector<std::string> closed;
        for (const auto& e : all) {
            if (auto* seg = std::get_if<Entry::Seg>(&e.value)) opened.push_back(seg->file);
            if (auto* close = std::get_if<Entry::Close>(&e.value)) {
                const auto file = segment::segment_file_name(close->ch, close->seq);
                closed.push_back(file);
                // A recovered close takes its length from the file, because packets that were
                // accepted but never written as a whole page are lost.
                if (close->recovered)
                    EXPECT_EQ(close->dur_ms, segment::measure_segment(folder / file))
                        << file << ": as long as the whole pages on the disk";
            }
        }
        // Closes may come in another order than the openings. Once sorted, the lists differ only
        // if a segment was left open or closed twice.
        std::ranges::sort(opened);
        std::ranges::sort(closed);
        EXPECT_EQ(closed, opened) << "every segment is closed once, else the uploader waits for it forever";
        EXPECT_EQ(listener->chunks.size(), opened.size()) << "and every one reaches the uploader";
        if (c.kept_close) EXPECT_EQ(journal_of("close me 1"), std::vector<std::string>{*c.kept_close});

        // The meetings screen lists it as ended by the error, with what was recorded.
        const auto summary = store::summarize_meeting(dir.path(), std::nullopt, k_id);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->status, "finished");
        EXPECT_EQ(summary->stop_reason, std::optional<std::string>("error"));
        EXPECT_EQ(summary->segments, opened.size());
        // 2 s were recorded before the failure; a last page still held back may be lost, which
        // leaves at least 2000 - 500 = 1500 ms.
        EXPECT_GE(summary->duration_ms, 1500u);
    }
}

struct WallStepCase {
    const char* name;
    std::int64_t step_ms;
};

TEST_F(SegmentWriterTest, AStepOfTheWallClockNeitherHoldsUpNorFiresTheTicks) {
    const std::vector<WallStepCase> cases = {
        {"the clock is set an hour back", -3'600'000},
        {"the clock is set an hour ahead", 3'600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        sink->states.clear();
        sink->levels.clear();
        make(MeetingKind::in_person, 60000);
        feed(Channel::Me, 1000, Sound::tone);
        // Only wall time jumps here. Ticks timed by it would wait an hour after the step back, or
        // find 36000 ticks of 100 ms due at once after the step ahead.
        manual->set_wall_ms(manual->now_ms() + c.step_ms);
        feed(Channel::Me, 1000, Sound::tone);
        idle(70000, 100);

        // 2 s of tone and 60 s of silence in ticks of 100 ms make about 620 levels.
        ASSERT_GT(sink->levels.size(), 600u) << "a level every 100 ms";
        for (std::size_t i = 1; i < sink->levels.size(); ++i)
            ASSERT_EQ(sink->levels[i].elapsed_ms, sink->levels[i - 1].elapsed_ms + 100)
                << "level " << i << ": the recording time goes on in steps of one tick";
        ASSERT_TRUE(writer->finished());
        ASSERT_TRUE(sink->states.back().reason);
        EXPECT_EQ(*sink->states.back().reason, "silence");
        EXPECT_EQ(sink->states.back().elapsed_ms, 62000u) << "a minute after the last loud tick";
        bool dead_seen = false;
        for (const auto& state : sink->states)
            if (std::ranges::find(state.warnings, "me_dead") != state.warnings.end()) {
                // The last buffer came at 2000 ms. Only the first state with the warning is
                // compared, since later ones can repeat it at a later time.
                EXPECT_EQ(state.elapsed_ms, 5000u) << "3 s after the last buffer";
                dead_seen = true;
                break;
            }
        EXPECT_TRUE(dead_seen);
        const auto all = entries();
        ASSERT_FALSE(all.empty());
        auto* stop = std::get_if<Entry::Stop>(&all.back().value);
        ASSERT_TRUE(stop);
        // idle stopped together with the writer, so now() is still the moment of the stop, with
        // the step of an hour included.
        EXPECT_EQ(stop->t_ms, now()) << "the journal keeps wall time";
    }
}

}  // namespace
}  // namespace vesk_lib::meetings::recorder
