// The feedback voice note on the fake audio host: its own stream on the
// chosen or the default microphone, the level meter, the end of the note
// as an Ogg attachment of the draft, and the ways a start or a stop fails.
#include "feedback/voice_note.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "commands/feature_commands.h"
#include "feedback/draft.h"
#include "platform/fake/fake_audio.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace vesk_lib::feedback_capture {
namespace {

using namespace std::chrono_literals;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeStreamDirection;

class VoiceNote : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        mic = host->add_input({.name = "Desk Mic"});
        host->set_default_input(mic);
        clear_draft();
        // As the application wires the cancel and the exit clean-up.
        lib::set_voice_note_stopper([] { return stop_voice_thread().has_value(); });
    }
    void TearDown() override {
        stop_voice_thread();
        lib::reset_feature_state_for_tests();
        if (manual) clock::install_clock(std::make_shared<clock::SystemClock>());
        // Threads let go after a failed start end once their stream is gone.
        EXPECT_TRUE(vesk_test::eventually([&] { return live() == 0; }));
        vesk::platform::install_audio_host(nullptr);
        clear_draft();
    }

    std::size_t live() const { return host->live_streams(FakeStreamDirection::Input); }
    // `ms` milliseconds of a constant signal at the device's 48 kHz, in 10 ms blocks.
    void push_ms(int ms, float value = 0.25f) {
        const std::vector<float> block(480, value);
        for (int i = 0; i < ms / 10; ++i) host->push_f32_to_device(mic, block);
    }
    void use_manual_clock() {
        manual = std::make_shared<clock::ManualClock>();
        clock::install_clock(manual);
    }
    // On the test clock a start waits on that clock, so it runs aside while the clock moves.
    Status start_on_manual_clock(std::optional<std::string> device) {
        auto call = std::async(std::launch::async, [device] { return start_voice_note(device); });
        for (int i = 0; i < 1000 && call.wait_for(0ms) != std::future_status::ready; ++i) {
            manual->advance(10ms);
            std::this_thread::sleep_for(300us);
        }
        return call.get();
    }

    std::shared_ptr<FakeAudioHost> host;
    FakeAudioHost::DeviceId mic = 0;
    std::shared_ptr<clock::ManualClock> manual;
};

TEST_F(VoiceNote, RecordsANoteAndAddsItToTheDraft) {
    EXPECT_EQ(voice_level().dump(), R"({"level":0.0,"elapsed_ms":0,"recording":false})");
    vesk_test::LogCapture logs;
    ASSERT_TRUE(start_voice_note(std::nullopt));
    EXPECT_TRUE(logs.contains("[feedback] voice note started (48000 Hz)"));
    EXPECT_EQ(start_voice_note(std::nullopt).error(), "already_recording");
    EXPECT_EQ(live(), 1u);

    push_ms(1000, 0.25f);
    const Json level = voice_level();
    EXPECT_FLOAT_EQ(level["level"].get<float>(), 0.25f);
    EXPECT_EQ(level["recording"], true);

    auto first = finish_voice_note();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["role"], "voice");
    EXPECT_EQ((*first)["name"], "voice-note.ogg");
    EXPECT_EQ((*first)["mime"], "audio/ogg");
    EXPECT_EQ((*first)["duration_ms"], 1000);
    EXPECT_EQ((*first)["silent"], false);
    EXPECT_EQ(live(), 0u);
    EXPECT_EQ(voice_level()["recording"], false);
    auto stored = copy_attachment((*first)["id"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->data.starts_with("OggS"));
    EXPECT_TRUE(logs.contains("[feedback] voice note 1000 ms, " + std::to_string(stored->data.size()) + " bytes"));
    EXPECT_FALSE(logs.contains(", silent"));

    // A silent second note replaces the first.
    ASSERT_TRUE(start_voice_note(std::nullopt));
    push_ms(500, 0.001f);
    auto second = finish_voice_note();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["silent"], true);
    EXPECT_EQ((*second)["duration_ms"], 500);
    EXPECT_TRUE(logs.contains(" bytes, silent"));
    const auto infos = draft_infos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].id, (*second)["id"]);
}

TEST_F(VoiceNote, StopsThatHaveNothingToAddLeaveTheDraftAlone) {
    EXPECT_EQ(finish_voice_note().error(), "not_recording");
    ASSERT_TRUE(start_voice_note(std::nullopt));
    push_ms(250);
    EXPECT_EQ(finish_voice_note().error(), "too_short");
    EXPECT_TRUE(draft_infos().empty());

    // A cancel, or the exit, drops what was recorded.
    vesk_test::LogCapture logs;
    ASSERT_TRUE(start_voice_note(std::nullopt));
    push_ms(1000);
    lib::discard_voice_note();
    EXPECT_TRUE(logs.contains("[feedback] voice note discarded"));
    EXPECT_EQ(finish_voice_note().error(), "not_recording");
    EXPECT_TRUE(draft_infos().empty());
    EXPECT_EQ(live(), 0u);
}

TEST_F(VoiceNote, AnUnpluggedChoiceFallsBackToTheDefaultAndNoMicrophoneFails) {
    vesk_test::LogCapture logs;
    ASSERT_TRUE(start_voice_note(std::string("Gone Headset")));
    EXPECT_EQ(live(), 1u);
    EXPECT_TRUE(logs.matching("[feedback]").size() == 1u) << "only the start line";
    stop_voice_thread();

    host->remove_device(mic);
    auto refused = start_voice_note(std::string("Gone Headset"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "microphone");
    EXPECT_TRUE(logs.contains("[feedback] voice note: the microphone did not open: No input device available"));
    EXPECT_EQ(voice_level()["recording"], false);
}

TEST_F(VoiceNote, StereoFramesAreAveragedAndTheLevelIsTheBlocksRms) {
    VoiceBuffers buffers;
    reserve_voice_samples(buffers, 48000);
    on_voice_samples(buffers, 2, std::vector<float>{0.5f, 0.1f, -0.2f, 0.2f, 0.8f});
    // The trailing partial frame is divided by both channels too.
    EXPECT_THAT(buffers.samples, ::testing::Pointwise(::testing::FloatEq(), std::vector<float>{0.3f, 0.0f, 0.4f}));
    EXPECT_FLOAT_EQ(buffers.level, std::sqrt((0.09f + 0.16f) / 3.0f));
    on_voice_samples(buffers, 0, std::vector<float>{});  // no channels counts as one
    EXPECT_EQ(buffers.level, 0.0f);
    EXPECT_EQ(buffers.samples.size(), 3u);

    // One loud 20 ms window is enough to be heard.
    std::vector<float> quiet(48000, 0.001f);
    EXPECT_TRUE(is_silent(quiet, 48000));
    std::fill_n(quiet.begin() + 960, 960, 0.01f);
    EXPECT_FALSE(is_silent(quiet, 48000));
}

TEST_F(VoiceNote, TheBufferIsReservedForTheLongestNoteOnceAndNeverGrowsInTheCallback) {
    ASSERT_TRUE(start_voice_note(std::nullopt));
    // The fake microphone runs at 48 kHz: 185 s and the margin, before any block came.
    const std::size_t longest = (185 + 1) * 48000;
    EXPECT_GE(voice_note_capacity(), longest);
    const std::size_t reserved = voice_note_capacity();
    push_ms(1000);
    EXPECT_EQ(voice_note_capacity(), reserved);
    ASSERT_TRUE(finish_voice_note());

    // A full buffer drops what comes late rather than growing.
    VoiceBuffers buffers;
    reserve_voice_samples(buffers, 10);
    const std::size_t room = buffers.samples.capacity();
    ASSERT_GE(room, 1860u);
    const float* storage = buffers.samples.data();
    on_voice_samples(buffers, 1, std::vector<float>(room + 50, 0.5f));
    EXPECT_EQ(buffers.samples.size(), room);
    EXPECT_EQ(buffers.samples.data(), storage);
    EXPECT_EQ(buffers.samples.capacity(), room);
}

TEST_F(VoiceNote, AStreamErrorKeepsWhatWasRecorded) {
    vesk_test::LogCapture logs;
    ASSERT_TRUE(start_voice_note(std::nullopt));
    push_ms(500);
    const auto stream = host->last_stream(FakeStreamDirection::Input);
    ASSERT_TRUE(stream);
    host->raise_error(*stream, "the device was unplugged");
    EXPECT_TRUE(logs.contains("[feedback] the microphone went away during a voice note"));
    EXPECT_EQ(voice_level()["recording"], true);
    auto note = finish_voice_note();
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ((*note)["duration_ms"], 500);
}

TEST_F(VoiceNote, AMicrophoneThatNeverStartsTimesOutAndIsStoppedWhenItDoes) {
    use_manual_clock();
    host->hold_play();
    vesk_test::LogCapture logs;
    auto refused = start_on_manual_clock(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "microphone_timeout");
    EXPECT_FALSE(logs.contains("[feedback]"));
    EXPECT_EQ(voice_level()["recording"], false);
    // The late stream is stopped and released as soon as it is up.
    host->release_play();
    EXPECT_TRUE(vesk_test::eventually([&] { return live() == 0; }));
}

TEST_F(VoiceNote, TheStreamEndsByItselfAfterTheLongestNote) {
    use_manual_clock();
    ASSERT_TRUE(start_on_manual_clock(std::nullopt));
    push_ms(1000);
    for (auto moved = 0ms; moved < 186'000ms && live() > 0; moved += 100ms) {
        manual->advance(100ms);
        std::this_thread::sleep_for(50us);
    }
    EXPECT_TRUE(vesk_test::eventually([&] { return live() == 0; }));
    const Json level = voice_level();
    EXPECT_EQ(level["recording"], true);
    EXPECT_GE(level["elapsed_ms"].get<std::uint64_t>(), 185'000u);
    auto note = finish_voice_note();
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ((*note)["duration_ms"], 1000);
}

}  // namespace
}  // namespace vesk_lib::feedback_capture
