// The system-output source on the fake audio host and the test clock: what
// reaches the writer queue while the output plays, is silent, switches,
// disappears or cannot be recorded, and how a release waits.
#include "meetings/loopback.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake_audio.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace vesk_lib::meetings::capture_win {
namespace {

using namespace std::chrono_literals;
using recorder::Channel;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeDeviceSpec;
using vesk::platform::FakeStreamDirection;
using vesk::platform::SampleFormat;

FakeDeviceSpec output(std::string name, std::uint32_t rate, std::uint16_t channels = 2,
                      SampleFormat format = SampleFormat::F32) {
    return {.name = std::move(name), .config = {.sample_rate = rate, .channels = channels, .format = format}};
}

// One message as a short line: "rate 48000", "zeros 4800", "samples 3",
// "note output_lost". Every message of this source is on channel them.
std::string describe(const recorder::WriterMsg& msg) {
    if (auto* s = std::get_if<recorder::Samples>(&msg)) {
        if (s->channel != Channel::Them) return "wrong channel";
        const bool silent = std::ranges::all_of(s->samples, [](float v) { return v == 0.0f; });
        return (silent ? "zeros " : "samples ") + std::to_string(s->samples.size());
    }
    if (auto* r = std::get_if<recorder::Rate>(&msg))
        return r->channel == Channel::Them ? "rate " + std::to_string(r->rate) : "wrong channel";
    if (auto* n = std::get_if<recorder::SourceNote>(&msg))
        return n->channel == Channel::Them ? "note " + n->text : "wrong channel";
    return "other";
}

class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::platform::install_audio_host(host);
        clock::install_clock(manual);
    }
    void TearDown() override {
        release();
        clock::install_clock(std::make_shared<clock::SystemClock>());
        vesk::platform::install_audio_host(nullptr);
    }

    void start() {
        const auto begun = manual->sleeps_started();
        auto started = start_loopback(ends.tap);
        ASSERT_TRUE(started) << started.error();
        handle.emplace(std::move(*started));
        manual->wait_for_sleep_number(begun);
    }
    // Releases the handle, moving the test clock so that the thread's sleep ends.
    void release() {
        if (!handle) return;
        auto released = std::async(std::launch::async, [&] { handle.reset(); });
        while (released.wait_for(1ms) != std::future_status::ready) manual->advance(100ms);
    }
    // Lets the thread's current sleep end and waits until it sleeps again.
    void step(std::chrono::milliseconds by) {
        const auto begun = manual->sleeps_started();
        manual->advance(by);
        manual->wait_for_sleep_number(begun);
    }
    void passes(int count) {
        for (int i = 0; i < count; ++i) step(100ms);
    }
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        while (auto msg = ends.receiver.try_recv()) out.push_back(describe(*msg));
        return out;
    }
    FakeAudioHost::StreamId loopback_stream() {
        auto id = host->last_stream(FakeStreamDirection::Input);
        EXPECT_TRUE(id && host->stream(*id)->loopback);
        return id.value_or(0);
    }

    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>();
    recorder::WriterQueueEnds ends = recorder::make_writer_queue();
    std::optional<LoopbackHandle> handle;
    vesk_test::LogCapture logs;
};

TEST_F(LoopbackTest, NoDefaultOutputRefusesTheStart) {
    host->add_output(output("Speakers", 48000));
    auto started = start_loopback(ends.tap);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "them_unavailable: no default output");
}

// While the output plays nothing, the track still gets 100 ms per pass once
// 200 ms passed without data; data resets that wait.
TEST_F(LoopbackTest, SilenceBecomesZerosAtTheDevicesRate) {
    struct Case {
        std::uint32_t rate;
        std::string zeros;
    };
    for (const Case& c : {Case{48000, "zeros 4800"}, Case{44100, "zeros 4410"}, Case{16000, "zeros 1600"}}) {
        SCOPED_TRACE(c.rate);
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        host->set_default_output(host->add_output(output("Speakers", c.rate)));
        start();
        EXPECT_EQ(taken(), (std::vector<std::string>{"rate " + std::to_string(c.rate)}));
        EXPECT_TRUE(logs.contains("[meetings] them: recording the default output's loopback"));
        passes(1);
        EXPECT_EQ(taken(), std::vector<std::string>{});
        passes(3);
        EXPECT_EQ(taken(), (std::vector<std::string>{c.zeros, c.zeros, c.zeros}));

        // Two stereo frames arrive as two mono samples; zeros wait 200 ms again.
        const std::vector<float> frames = {0.5f, 0.5f, -0.25f, -0.25f};
        ASSERT_TRUE(host->push_f32(loopback_stream(), frames));
        passes(2);
        EXPECT_EQ(taken(), (std::vector<std::string>{"samples 2"}));
        passes(1);
        EXPECT_EQ(taken(), (std::vector<std::string>{c.zeros}));
        release();
        taken();  // what the passes during the release sent
    }
}

TEST_F(LoopbackTest, ASwitchedDefaultOutputIsFollowedWithItsOwnRate) {
    const auto speakers = host->add_output(output("Speakers", 48000));
    const auto headset = host->add_output(output("Headset", 44100, 1));
    host->set_default_output(speakers);
    start();
    passes(1);
    host->set_default_output(headset);
    // The check runs 500 ms after the stream started.
    passes(4);
    EXPECT_EQ(taken(), (std::vector<std::string>{"rate 48000", "zeros 4800", "zeros 4800", "zeros 4800",
                                                 "zeros 4800", "note output_changed", "rate 44100"}));
    EXPECT_TRUE(logs.contains("[meetings] them: output_changed, following the default output"));
    EXPECT_EQ(host->stream(loopback_stream())->device, headset);
    EXPECT_EQ(host->live_streams(FakeStreamDirection::Input), 1u);
}

// An output that goes away is reported once; the silent retries find the
// next one, and a later loss is reported afresh.
TEST_F(LoopbackTest, ALostOutputIsReportedOnceAndRetriedUntilOneReturns) {
    const auto speakers = host->add_output(output("Speakers", 48000));
    host->set_default_output(speakers);
    start();
    taken();
    host->remove_device(speakers);
    passes(1);
    EXPECT_EQ(taken(), (std::vector<std::string>{"note output_lost", "note source unavailable: no default output"}));
    EXPECT_TRUE(logs.contains("[meetings] them: loopback stream error: the device was unplugged"));
    for (int i = 0; i < 4; ++i) step(500ms);
    EXPECT_EQ(taken(), std::vector<std::string>{});

    const auto headset = host->add_output(output("Headset", 16000));
    host->set_default_output(headset);
    step(500ms);
    EXPECT_EQ(taken(), (std::vector<std::string>{"rate 16000"}));

    // Lost at the device check rather than by a stream error this time.
    host->remove_device(headset, vesk::platform::FakeUnplug::Silent);
    passes(5);
    EXPECT_EQ(taken(), (std::vector<std::string>{"zeros 1600", "zeros 1600", "zeros 1600", "zeros 1600",
                                                 "note output_lost", "note source unavailable: no default output"}));
}

TEST_F(LoopbackTest, AnUnsupportedFormatIsReportedOnceAndTheReleaseWaitsForTheRetrySleep) {
    host->set_default_output(host->add_output(output("Speakers", 48000, 2, SampleFormat::F64)));
    start();
    step(500ms);
    step(500ms);
    EXPECT_EQ(taken(), (std::vector<std::string>{"note source unavailable: unsupported sample format F64"}));
    EXPECT_EQ(host->calls().build_loopback_stream, 0u);

    auto released = std::async(std::launch::async, [&] { handle.reset(); });
    // The thread sleeps 500 ms between attempts; the release ends after that sleep.
    EXPECT_NE(released.wait_for(50ms), std::future_status::ready);
    // Each advance ends one sleep; the first ends it unless the release was slow to begin.
    while (released.wait_for(10ms) != std::future_status::ready) manual->advance(500ms);
    EXPECT_EQ(manual->sleepers(), 0);
    EXPECT_EQ(taken(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk_lib::meetings::capture_win
