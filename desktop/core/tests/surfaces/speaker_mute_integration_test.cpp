// The speaker mute during dictation on a real, private sound server: the
// default sink is muted while a take records and audible again after it,
// a mute the user set stays, and a mute left by a killed run is lifted at
// the next start.
#include "surfaces/speaker_mute.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "config/store.h"
#include "app/state.h"
#include "platform/audio.h"
#include "platform/linux/pulse_audio.h"
#include "support/app_state_fixture.h"
#include "support/pulse_server.h"
#include "support/shell_harness.h"

using namespace vesk_lib;

namespace {

class SpeakerMuteOnSoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vesk_test::PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
        auto started = vesk_test::PulseServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        auto host = vesk::platform::make_pulse_audio_host();
        ASSERT_TRUE(host);
        vesk::platform::install_audio_host(host);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        h.stop();
        if (state) state->capture.reset();
        vesk::platform::install_audio_host(nullptr);
    }

    // The sink's mute as the server reports it to any client.
    std::string sink_mute() {
        auto out = server->pactl({"get-sink-mute", vesk_test::k_pulse_speakers});
        EXPECT_TRUE(out) << out.error();
        std::string text = out.value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    void set_sink_mute(bool mute) {
        ASSERT_TRUE(server->pactl({"set-sink-mute", vesk_test::k_pulse_speakers, mute ? "1" : "0"}));
    }
    std::filesystem::path marker() const { return h.paths.data_dir / "speaker-muted-by-vesk"; }

    std::unique_ptr<vesk_test::PulseServer> server;
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
};

}  // namespace

TEST_F(SpeakerMuteOnSoundServer, TheSinkIsMutedDuringATakeAndAudibleAfterIt) {
    ASSERT_EQ(sink_mute(), "Mute: no");
    state->capture = audio::capture::new_audio_capture();
    ASSERT_TRUE(state->capture->start_recording());
    lib::mute_speaker_for_dictation(*state);
    EXPECT_EQ(sink_mute(), "Mute: yes");
    EXPECT_TRUE(std::filesystem::exists(marker()));

    // A pipeline that ends while the take still records leaves the mute.
    { lib::SpeakerMuteGuard earlier(*h.handle); }
    EXPECT_EQ(sink_mute(), "Mute: yes");

    ASSERT_TRUE(state->capture->stop_recording());
    { lib::SpeakerMuteGuard pipeline(*h.handle); }
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(SpeakerMuteOnSoundServer, AMuteTheUserSetStaysAfterTheTake) {
    set_sink_mute(true);
    lib::mute_speaker_for_dictation(*state);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    lib::restore_speaker_mute(*state);
    EXPECT_EQ(sink_mute(), "Mute: yes");
}

TEST_F(SpeakerMuteOnSoundServer, AMuteLeftByAKilledRunIsLiftedAtTheNextStart) {
    // What a run killed during a take leaves: the sink muted and the marker.
    set_sink_mute(true);
    vesk_test::write_file(marker(), "");

    lib::lift_stale_speaker_mute(h.paths.data_dir);
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(SpeakerMuteOnSoundServer, TheMutedSinkIsPutBackAfterTheDefaultSinkMoved) {
    auto move_default_to = [&](const char* sink) { ASSERT_TRUE(server->pactl({"set-default-sink", sink})); };
    // A take's own restore, then the lift after a killed run.
    lib::mute_speaker_for_dictation(*state);
    ASSERT_EQ(sink_mute(), "Mute: yes");
    move_default_to(vesk_test::k_pulse_mic_feed);
    lib::restore_speaker_mute(*state);
    EXPECT_EQ(sink_mute(), "Mute: no");

    move_default_to(vesk_test::k_pulse_speakers);
    lib::mute_speaker_for_dictation(*state);
    ASSERT_EQ(sink_mute(), "Mute: yes");
    move_default_to(vesk_test::k_pulse_mic_feed);
    state->speaker_mute_prior.set(std::nullopt);
    lib::lift_stale_speaker_mute(h.paths.data_dir);
    EXPECT_EQ(sink_mute(), "Mute: no");
    EXPECT_FALSE(std::filesystem::exists(marker()));
    auto feed = server->pactl({"get-sink-mute", vesk_test::k_pulse_mic_feed});
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->find("yes"), std::string::npos) << *feed;
}
