// The sound-cue trigger on the fake device layer: sound effects off, the
// volume, and the dictation's speaker mute lifted around a cue.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/store.h"
#include "surfaces/cues.h"
#include "app/state.h"
#include "platform/fake/fake_audio.h"
#include "support/app_state_fixture.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeStreamDirection;
using vesk::platform::SampleFormat;

namespace {

// The loudest sample of the built-in cues, as make_cues.py normalises them.
constexpr float k_cue_peak = 451.0f / 32768.0f;

// Runs the app against a fake audio host and a manual clock. A cue that plays sleeps on that
// clock, so it stays in its playing state until the test advances the time, and the test can look
// at mutes and streams in between. speaker_mute_prior holds what the dictation found before it
// muted: false for an audible output, true for one already muted, nullopt for no dictation mute.
class Cues : public ::testing::Test {
protected:
    // The clock and the audio host are installed before the app starts, so that it runs on the
    // fakes from the beginning.
    void SetUp() override {
        previous_clock = clock::install_clock(clock_);
        vesk::platform::install_audio_host(host);
        speakers = host->add_output({.name = "speakers",
                                     .config = {.sample_rate = 48000, .channels = 1, .format = SampleFormat::F32}});
        host->set_default_output(speakers);
        // Playing an output stream pulls 10000 samples from it at once, which the volume test then
        // reads back.
        host->set_pull_on_play(10000);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        // The loop ends first, while the fakes it may use are still installed.
        h.stop();
        vesk::platform::install_audio_host(nullptr);
        clock::install_clock(previous_clock);
    }

    // Loads the stored settings and changes two of them, so the others keep their values. A failed
    // assertion in the lambda leaves only the lambda, and the test goes on.
    void save_settings(bool audio_feedback, int sound_volume) {
        state->with_db([&](db::Connection& conn) {
            auto cfg = config::load_app_config(conn);
            cfg.audio_feedback = audio_feedback;
            cfg.sound_volume = static_cast<std::uint8_t>(sound_volume);
            ASSERT_TRUE(config::save_app_config(conn, cfg));
        });
    }

    // Starts play_cue_now on its own thread and waits until the cue sounds.
    std::future<lib::CueOutcome> start_cue(const char* name = "start") {
        // Sleep numbers count from 0, so the count so far is the number of the next sleep. It has
        // to be read before the thread starts: read later, it could already include the cue's own
        // sleep, and the wait would be for one that never comes.
        const auto before = clock_->sleeps_started();
        auto f = std::async(std::launch::async, [this, name] {
            return lib::play_cue_now(true, state->speaker_mute_prior, name, 70);
        });
        clock_->wait_for_sleep_number(before);
        return f;
    }
    // One second of manual time carries the cue past its sleep; the 5 s limit is real time. Each
    // started cue has to come through here, since a std::async future blocks in its destructor
    // until its task ends.
    lib::CueOutcome finish(std::future<lib::CueOutcome>& cue) {
        clock_->advance(1s);
        EXPECT_EQ(cue.wait_for(5s), std::future_status::ready);
        return cue.get();
    }

    std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
    std::shared_ptr<clock::Clock> previous_clock;
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    FakeAudioHost::DeviceId speakers = 0;
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
};

}  // namespace

TEST_F(Cues, SoundEffectsOffSkipsTheCueWithoutTouchingAnyDevice) {
    vesk_test::LogCapture log;
    // With this hold and a muted output a cue that played would lift the mute, so the empty list
    // of mute writes below shows that the cue stopped before that step.
    state->speaker_mute_prior.set(false);
    host->set_muted(speakers, true);
    lib::cue_thread(*h.handle, "done", false, 70);
    EXPECT_TRUE(log.contains("[vesk_lib][INFO] [sound] done skipped: sound effects off"));
    const auto calls = host->calls();
    EXPECT_EQ(calls.default_output_device, 0u);
    EXPECT_EQ(calls.build_output_stream, 0u);
    EXPECT_TRUE(host->mute_writes(speakers).empty());
    EXPECT_TRUE(host->muted(speakers));
}

TEST_F(Cues, ADictationMuteOfAnAudibleOutputIsLiftedForTheCueAndRestored) {
    state->speaker_mute_prior.set(false);
    host->set_muted(speakers, true);
    auto cue = start_cue();
    EXPECT_FALSE(host->muted(speakers)) << "the cue must be heard";
    EXPECT_EQ(finish(cue), lib::CueOutcome::PlayedLifted);
    EXPECT_TRUE(host->muted(speakers));
    // The writes are the cue's own, first the lift and then the restore; the test's set_muted() is
    // not among them.
    EXPECT_EQ(host->mute_writes(speakers), (std::vector<bool>{false, true}));
}

TEST_F(Cues, TheCueLiftsTheMutedOutputAfterTheDefaultChanged) {
    const auto headphones = host->add_output({.name = "headphones"});
    // The hold names the output that was muted, so the cue must lift that one and not the
    // headphones, which are the default by now.
    state->speaker_mute_prior.set(lib::SpeakerMuteHold(false, "speakers"));
    host->set_muted(speakers, true);
    host->set_default_output(headphones);
    auto cue = start_cue();
    EXPECT_FALSE(host->muted(speakers));
    EXPECT_EQ(finish(cue), lib::CueOutcome::PlayedLifted);
    EXPECT_TRUE(host->muted(speakers)) << "the take still records";
    EXPECT_TRUE(host->mute_writes(headphones).empty());
}

TEST_F(Cues, ADictationThatEndsDuringTheCueLeavesTheOutputUnmuted) {
    state->speaker_mute_prior.set(false);
    host->set_muted(speakers, true);
    auto cue = start_cue();
    // The dictation's restore empties the held state while the cue plays;
    // it must not wait for the cue's lock to do so.
    auto restore = std::async(std::launch::async, [&] { state->speaker_mute_prior.set(std::nullopt); });
    // The clock has not moved, so the cue is still asleep here; the restore can only be ready if
    // set() does not wait for it.
    ASSERT_EQ(restore.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(finish(cue), lib::CueOutcome::PlayedLifted);
    EXPECT_FALSE(host->muted(speakers));
    // One write only: with the hold gone when the cue ends, muting again would leave the user with
    // a silent output after the dictation.
    EXPECT_EQ(host->mute_writes(speakers), std::vector<bool>{false});
}

// A mute is lifted only when the hold is false. In these cases the cue plays with the output as it
// is and changes neither the mute nor the hold.
TEST_F(Cues, AUserMuteOrNoDictationMuteIsLeftAlone) {
    struct Case {
        const char* what;
        std::optional<bool> held;
        bool muted;
    };
    const Case cases[] = {
        {"muted before the dictation", true, true},
        {"no dictation mute, output muted", std::nullopt, true},
        {"no dictation mute, output audible", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state->speaker_mute_prior.set(c.held);
        host->set_muted(speakers, c.muted);
        auto cue = start_cue();
        EXPECT_EQ(finish(cue), lib::CueOutcome::Played);
        EXPECT_EQ(host->muted(speakers), c.muted);
        EXPECT_TRUE(host->mute_writes(speakers).empty());
        EXPECT_EQ(state->speaker_mute_prior.get(), c.held);
    }
}

TEST_F(Cues, AFailedCueIsLoggedAndTheMuteStillRestored) {
    vesk_test::LogCapture log;
    // The cue does not play to an F64 output, so this format makes it fail after the mute was
    // lifted.
    host->set_config(speakers, {.sample_rate = 48000, .channels = 2, .format = SampleFormat::F64});
    state->speaker_mute_prior.set(false);
    host->set_muted(speakers, true);
    // Runs on the test's own thread with nobody to advance the clock, so the failing cue has to
    // return without sleeping.
    lib::cue_thread(*h.handle, "error", true, 70);
    EXPECT_TRUE(log.contains("[vesk_lib][WARN] [sound] error: output format F64"));
    EXPECT_TRUE(log.contains("[vesk_lib][INFO] [sound] error (dictation mute lifted for it: true)"));
    EXPECT_EQ(host->mute_writes(speakers), (std::vector<bool>{false, true}));
    EXPECT_TRUE(host->muted(speakers));
}

TEST_F(Cues, PlayCueReadsTheSettingsAndTheCueReachesTheOutputAtItsVolume) {
    struct Case {
        int volume;
        float peak;
    };
    // Volume 70 plays the samples unchanged, with a peak of 451 / 32768, about 0.0138. Volume 100
    // multiplies them by 5.623413, which is 15 dB, for a peak of about 0.0774. Volume 150 expects
    // the same peak as 100, so the gain stops rising there.
    const Case cases[] = {{0, 0.0f}, {70, k_cue_peak}, {100, k_cue_peak * 5.623413f}, {150, k_cue_peak * 5.623413f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        vesk_test::LogCapture log;
        save_settings(true, c.volume);
        // Each round adds a sleep on the same clock, so the number to wait for is read anew.
        const auto before = clock_->sleeps_started();
        lib::play_cue(*h.handle, "start");
        clock_->wait_for_sleep_number(before);
        auto stream = host->last_stream(FakeStreamDirection::Output);
        ASSERT_TRUE(stream);
        const auto out = host->recorded_output_f32(*stream);
        ASSERT_EQ(out.size(), 10000u);
        float peak = 0.0f;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // At 48000 Hz on one channel 9600 samples are 0.2 s, so the last 400 of the 10000
            // pulled must be silent.
            if (i >= 9600) {
                ASSERT_EQ(out[i], 0.0f) << "silence after the cue, at " << i;
            }
            peak = std::max(peak, std::abs(out[i]));
        }
        EXPECT_NEAR(peak, c.peak, 1e-5f);
        clock_->advance(1s);
        // play_cue gives no future to wait on, so the log line marks the end of the cue. Polling
        // takes about 2.5 s of real time at most, and it keeps this cue from running into the next
        // round.
        for (int i = 0; i < 500 && !log.contains("[sound] start ("); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(log.contains("[sound] start (dictation mute lifted for it: false)"));
    }
}

TEST_F(Cues, CuesAskedFor50msApartPlayOverlappedOnTwoStreams) {
    vesk_test::LogCapture log;
    lib::play_cue(*h.handle, "start");
    // The fixture makes a new clock for each test, so the two cues are sleeps 0 and 1.
    clock_->wait_for_sleep_number(0);
    clock_->advance(50ms);
    lib::play_cue(*h.handle, "stop");
    clock_->wait_for_sleep_number(1);
    // Only 50 ms have passed on the clock, so the first cue is still asleep and its stream plays
    // beside the second.
    EXPECT_EQ(host->playing_streams(FakeStreamDirection::Output), 2u);
    clock_->advance(1s);
    // Both cues have to log their end before the streams are counted, or one could still be open.
    for (int i = 0; i < 500 && log.matching("(dictation mute lifted").size() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(log.matching("(dictation mute lifted for it: false)").size(), 2u);
    EXPECT_EQ(host->live_streams(FakeStreamDirection::Output), 0u);
}
