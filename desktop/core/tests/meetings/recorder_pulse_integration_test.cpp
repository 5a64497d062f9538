// The recorder on a private PulseAudio server with the real Linux audio
// host: tones played to the default output land on the Them track and tones
// played into the microphone's feed on the Me track, each at its pitch and
// length, Them follows a changed default output, the Me track begins with
// the meeting and holds what the microphone heard from then on, and a meeting started
// while the previous one's handle is still held keeps the microphone when
// that handle goes.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "meetings/journal.h"
#include "meetings/recorder.h"
#include "support/command_output.h"
#include "support/eventually.h"
#include "support/pulse_fixture.h"
#include "support/pulse_server.h"
#include "support/track_tones.h"

namespace vesk_lib::meetings::recorder {
namespace {

using namespace std::chrono_literals;
using store::Entry;
using store::MeetingKind;
using store::RecorderState;

using vesk_test::eventually;
using vesk_test::Tone;
using vesk_test::tones_in;
using vesk_test::track_audio;

struct QuietSink final : RecorderSink {
    void on_meeting_state(const MeetingStateEvent&) override {}
    void on_meeting_levels(const MeetingLevels&) override {}
};

struct QuietHook final : uploader::UploaderHook {
    QuietHook() : UploaderHook("/nonexistent") {}
    void chunk_closed(const uploader::ChunkReport&) override {}
    void finished(std::string_view) override {}
};

std::size_t segments_of(const std::filesystem::path& folder, store::Channel channel) {
    auto entries = store::read_index(folder);
    if (!entries) return 0;
    std::size_t count = 0;
    for (const auto& e : *entries) {
        auto* seg = std::get_if<Entry::Seg>(&e.value);
        if (seg && seg->ch == channel) ++count;
    }
    return count;
}

void expect_tones(const std::vector<Tone>& heard, const std::vector<double>& pitches, double seconds) {
    ASSERT_EQ(heard.size(), pitches.size()) << "one loud stretch per tone played";
    for (std::size_t i = 0; i < heard.size(); ++i) {
        SCOPED_TRACE("tone " + std::to_string(i));
        EXPECT_NEAR(heard[i].hz, pitches[i], pitches[i] * 0.03);
        EXPECT_NEAR(heard[i].seconds, seconds, 0.3);
    }
}

class RecorderOnSoundServer : public vesk_test::PulseHostTest {
protected:
    void TearDown() override {
        capture.reset();
        PulseHostTest::TearDown();
    }

    Result<Recorder> start(const std::string& name, MeetingKind kind, std::uint64_t auto_stop_ms = 300000) {
        auto o = recorder_options("01HZZZZZZZZZZZZZZZZZZZZZZ" + name, dir(name), name);
        o.kind = kind;
        o.auto_stop_ms = auto_stop_ms;
        return start_recorder(std::move(o), hook, sink, SourceConfig{.capture = capture, .kind = kind});
    }
    std::filesystem::path dir(const std::string& name) const { return server->dir() / name; }

    // Plays a tone of `seconds` at `hz`, to the default output or to `device`.
    std::unique_ptr<vesk_test::BackgroundTool> play(double hz, double seconds, const std::string& device = "") {
        const auto wav = server->dir() / ("tone-" + std::to_string(static_cast<int>(hz)) + ".wav");
        vesk_test::write_tone_wav(wav, hz, seconds, 48000, 0.5);
        std::vector<std::string> argv = {"paplay"};
        if (!device.empty()) argv.push_back("--device=" + device);
        argv.push_back(wav.string());
        return server->spawn(argv);
    }

    std::shared_ptr<audio::capture::AudioCapture> capture = audio::capture::new_audio_capture();
    std::shared_ptr<QuietSink> sink = std::make_shared<QuietSink>();
    std::shared_ptr<QuietHook> hook = std::make_shared<QuietHook>();
};

TEST_F(RecorderOnSoundServer, ACallRecordsTheOutputOnThemAndTheMicrophoneOnMeAndFollowsANewDefaultOutput) {
    auto rec = start("C", MeetingKind::call);
    ASSERT_TRUE(rec) << rec.error();
    const auto folder = dir("C");
    // A track's first segment opens with its source's first samples.
    ASSERT_TRUE(eventually([&] { return segments_of(folder, store::Channel::me) > 0 && segments_of(folder, store::Channel::them) > 0; }))
        << "both sources deliver";

    auto them = play(440, 1.5);
    auto me = play(880, 1.5, vesk_test::k_pulse_mic_feed);
    EXPECT_EQ(them->wait(10000), 0);
    EXPECT_EQ(me->wait(10000), 0);

    ASSERT_TRUE(server->pactl({"load-module", "module-null-sink", "sink_name=second",
                               "sink_properties=device.description=Second"}));
    ASSERT_TRUE(server->pactl({"set-default-sink", "second"}));
    ASSERT_TRUE(eventually([&] { return segments_of(folder, store::Channel::them) > 1; }))
        << "Them reopens on the new default output";
    auto later = play(660, 1.5);
    EXPECT_EQ(later->wait(10000), 0);
    // What the server still holds in its buffers reaches the sources.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(stop_recorder(std::move(*rec), k_reason_user));

    {
        SCOPED_TRACE("them");
        expect_tones(tones_in(track_audio(folder, store::Channel::them)), {440, 660}, 1.5);
    }
    {
        SCOPED_TRACE("me");
        expect_tones(tones_in(track_audio(folder, store::Channel::me)), {880}, 1.5);
    }
}

// What the user says from the start on is on the Me track: a tone that is
// already playing into the microphone when the meeting starts is heard from
// the track's first 100 ms, and the track begins when the meeting does,
// whether the start opens the microphone or finds it open.
TEST_F(RecorderOnSoundServer, TheMicrophoneTrackBeginsWithTheMeeting) {
    struct Case {
        const char* name;
        bool open_before;  // the microphone stream runs before the start, as with "mic_always_on"
    };
    const Case cases[] = {{"M", false}, {"O", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_before ? "the microphone was open" : "the start opens the microphone");
        capture = audio::capture::new_audio_capture();
        if (c.open_before) {
            ASSERT_TRUE(capture->ensure_stream());
            ASSERT_TRUE(eventually([&] { return capture->first_sample(); })) << "the open microphone delivers";
        }
        auto tone = play(880, 8, vesk_test::k_pulse_mic_feed);
        ASSERT_TRUE(eventually([&] { return !server->pactl({"list", "short", "sink-inputs"}).value_or("").empty(); }))
            << "the tone plays into the microphone's feed";

        auto rec = start(c.name, MeetingKind::in_person);
        ASSERT_TRUE(rec) << rec.error();
        const auto folder = dir(c.name);
        ASSERT_TRUE(eventually([&] { return segments_of(folder, store::Channel::me) > 0; })) << "the microphone delivers";
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(stop_recorder(std::move(*rec), k_reason_user));
        tone->stop();

        std::optional<std::uint64_t> started_ms, me_ms;
        std::filesystem::path first;
        auto entries = store::read_index(folder);
        ASSERT_TRUE(entries) << entries.error();
        for (const auto& e : *entries) {
            if (auto* s = std::get_if<Entry::Start>(&e.value); s && !started_ms) started_ms = s->t_ms;
            if (auto* s = std::get_if<Entry::Seg>(&e.value); s && s->ch == store::Channel::me && !me_ms) {
                me_ms = s->t_ms;
                first = folder / s->file;
            }
        }
        ASSERT_TRUE(started_ms && me_ms);
        EXPECT_NEAR(static_cast<double>(*me_ms), static_cast<double>(*started_ms), 100.0)
            << "the Me track begins " << static_cast<std::int64_t>(*me_ms - *started_ms) << " ms after the start";

        // Loud all through the first 100 ms (the decoder's first few ms are
        // the codec settling), and the tone's pitch over the whole segment.
        const auto pcm = vesk_test::decode_opus(first, vesk_test::k_decode_rate);
        const std::size_t tenth = vesk_test::k_decode_rate / 10;
        const auto opening = tones_in({pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), tenth))});
        ASSERT_EQ(opening.size(), 1u) << "one loud stretch in the first 100 ms of " << pcm.size() << " samples";
        EXPECT_GE(opening[0].seconds, 0.09) << "the tone fills the first 100 ms";
        const auto segment = tones_in(pcm);
        ASSERT_EQ(segment.size(), 1u);
        EXPECT_NEAR(segment[0].hz, 880, 880 * 0.03);
    }
}

TEST_F(RecorderOnSoundServer, AMeetingStartedBeforeThePreviousHandleIsReleasedKeepsTheMicrophone) {
    // A stops by itself after 300 ms without a loud tick, the handle still held.
    auto started = start("A", MeetingKind::in_person, 300);
    ASSERT_TRUE(started) << started.error();
    std::optional<Recorder> a(std::move(*started));
    ASSERT_TRUE(eventually([&] { return a->state() == RecorderState::stopped; }));

    auto b = start("B", MeetingKind::in_person);
    ASSERT_TRUE(b) << b.error();
    // B's tap replaced A's on the running stream when B started; releasing A
    // must detach only its own tap, so B keeps the microphone.
    a.reset();

    auto me = play(880, 1.5, vesk_test::k_pulse_mic_feed);
    EXPECT_EQ(me->wait(10000), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(stop_recorder(std::move(*b), k_reason_user));

    expect_tones(tones_in(track_audio(dir("B"), store::Channel::me)), {880}, 1.5);
}

}  // namespace
}  // namespace vesk_lib::meetings::recorder
