// The speaker mute during dictation on the fake device layer: the setting,
// the output's state before the take, repeated and failed mutes and
// restores, the marker, the pipeline's guard and the lift at start.
#include "surfaces/speaker_mute.h"

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "config/settings.h"
#include "config/store.h"
#include "app/state.h"
#include "platform/fake/fake_audio.h"
#include "support/app_state_fixture.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeVolumeFailures;
using vesk::platform::SampleFormat;

namespace {

// Both prefixes begin at the target, where mute_lines cuts off the time stamp, so a whole-line
// comparison checks the level as well as the text.
constexpr const char* k_line = "[vesk_lib][INFO] ";
constexpr const char* k_warn = "[vesk_lib][WARN] ";

// GoogleTest builds a new fixture for each test, so the fake host, its list of mute writes and the
// shell state start fresh. The tests drive the mute, restore and lift functions directly and judge
// them by four things: the output's mute, the writes the host recorded, speaker_mute_prior and the
// marker file.
class SpeakerMute : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake host goes in before the shell starts, so audio work during the start already
        // meets the fake device.
        vesk::platform::install_audio_host(host);
        speakers = host->add_output({.name = "speakers"});
        host->set_default_output(speakers);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        // The order matters: the shell stops first, then the capture is stopped and dropped, and
        // the host is removed last because the capture's stream runs on its devices.
        h.stop();
        if (state->capture) {
            (void)state->capture->stop_recording();
            state->capture.reset();
            std::this_thread::sleep_for(20ms);  // lets the capture's supervisor see its stop
        }
        vesk::platform::install_audio_host(nullptr);
    }

    void set_mute_setting(bool on) {
        // Load, change and save keep the other settings as they were. The ASSERT returns from the
        // lambda only, so after a failed save the test is marked failed but its body goes on.
        state->with_db([&](db::Connection& conn) {
            auto cfg = config::load_app_config(conn);
            cfg.mute_speaker_during_dictation = on;
            ASSERT_TRUE(config::save_app_config(conn, cfg));
        });
    }
    bool marker() const { return std::filesystem::exists(h.paths.data_dir / "speaker-muted-by-vesk"); }
    // The speaker-mute lines from their target on, without the time stamp.
    std::vector<std::string> mute_lines(const vesk_test::LogCapture& log) const {
        std::vector<std::string> out;
        // A matching line without the target would make substr throw, since find then returns
        // npos.
        for (auto& line : log.matching("[speaker-mute]")) out.push_back(line.substr(line.find("[vesk_lib][")));
        return out;
    }

    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    FakeAudioHost::DeviceId speakers = 0;
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
};

}  // namespace

// This is the one test that changes the setting; the others count on it being on in the fixture's
// state.
TEST_F(SpeakerMute, SettingOffLeavesTheOutputAlone) {
    vesk_test::LogCapture log;
    set_mute_setting(false);
    lib::mute_speaker_for_dictation(*state);
    EXPECT_EQ(state->speaker_mute_prior.get(), std::nullopt);
    lib::restore_speaker_mute(*state);
    EXPECT_TRUE(host->mute_writes(speakers).empty());
    EXPECT_FALSE(marker());
    EXPECT_TRUE(mute_lines(log).empty());
}

TEST_F(SpeakerMute, TheOutputGoesBackToItsStateFromBeforeTheTake) {
    struct Case {
        const char* what;
        bool muted_before;
        bool marker_while_muted;
        std::vector<bool> writes;
    };
    // An output that is already muted is still written on both sides, hence {true, true}. It gets
    // no marker, because after a killed run the marker would make the next start lift a mute the
    // user had set.
    const Case cases[] = {
        {"audible before", false, true, {true, false}},
        {"muted by the user before", true, false, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesk_test::LogCapture log;
        host->set_muted(speakers, c.muted_before);
        // The host's list grows across the cases. The first leaves true and false behind, and the
        // second must compare only what comes after them.
        const auto writes_before = host->mute_writes(speakers).size();

        lib::mute_speaker_for_dictation(*state);
        EXPECT_TRUE(host->muted(speakers));
        EXPECT_EQ(state->speaker_mute_prior.get(), c.muted_before);
        EXPECT_EQ(marker(), c.marker_while_muted);

        lib::restore_speaker_mute(*state);
        EXPECT_EQ(host->muted(speakers), c.muted_before);
        EXPECT_EQ(state->speaker_mute_prior.get(), std::nullopt);
        EXPECT_FALSE(marker());
        auto writes = host->mute_writes(speakers);
        EXPECT_EQ(std::vector<bool>(writes.begin() + writes_before, writes.end()), c.writes);

        const std::string prior = c.muted_before ? "true" : "false";
        // Exactly two lines, together with the two checks below, means one line for the mute, one
        // for the restore and nothing else.
        EXPECT_EQ(mute_lines(log).size(), 2u);
        EXPECT_TRUE(log.contains(k_line + std::string("[speaker-mute] muted default sink (prior state: ") + prior + ")"));
        EXPECT_TRUE(log.contains(k_line + std::string("[speaker-mute] restored default sink to ") + prior));
    }
}

TEST_F(SpeakerMute, ASecondMuteKeepsTheFirstRememberedState) {
    vesk_test::LogCapture log;
    lib::mute_speaker_for_dictation(*state);
    // The output now reads as muted. Reading it again would replace the remembered false with
    // true, and the restore would then leave the speakers silent. The repeat therefore neither
    // writes nor logs.
    lib::mute_speaker_for_dictation(*state);
    EXPECT_EQ(host->mute_writes(speakers), std::vector<bool>{true});
    EXPECT_EQ(mute_lines(log).size(), 1u);
    // The prior state is optional, and an empty one does not equal false, so this also proves that
    // a state is remembered.
    EXPECT_EQ(state->speaker_mute_prior.get(), false) << "not the muted state the first mute made";
    lib::restore_speaker_mute(*state);
    EXPECT_FALSE(host->muted(speakers));

    vesk_test::LogCapture after;
    lib::restore_speaker_mute(*state);
    EXPECT_EQ(host->mute_writes(speakers), (std::vector<bool>{true, false})) << "nothing to lift twice";
    EXPECT_TRUE(mute_lines(after).empty());
}

TEST_F(SpeakerMute, AnUnreadableOutputIsNotMuted) {
    struct Case {
        const char* what;
        FakeVolumeFailures failures;
        bool default_output;
    };
    // Three ways the read before the mute can fail. All end alike: no write, no remembered state,
    // no marker and one INFO line.
    const Case cases[] = {
        {"no default output", {}, false},
        {"volume control refused", {.open = "access denied"}, true},
        {"mute state unreadable", {.read = "busy"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesk_test::LogCapture log;
        // Both the failures and the default output are set for every case, so nothing carries over
        // from the one before.
        host->set_volume_failures(c.failures);
        host->set_default_output(c.default_output ? std::optional(speakers) : std::nullopt);
        lib::mute_speaker_for_dictation(*state);
        EXPECT_EQ(state->speaker_mute_prior.get(), std::nullopt);
        EXPECT_TRUE(host->mute_writes(speakers).empty());
        EXPECT_FALSE(marker());
        EXPECT_EQ(mute_lines(log), std::vector<std::string>{
                                       std::string(k_line) +
                                       "[speaker-mute] could not read default sink mute (pactl missing?), skipping"});
    }
}

TEST_F(SpeakerMute, AFailedMuteRemembersNothing) {
    vesk_test::LogCapture log;
    // Only the write fails; the prior state can still be read. It must not be kept, or a later
    // restore would act on a mute that never happened.
    host->set_volume_failures({.write = "device busy"});
    lib::mute_speaker_for_dictation(*state);
    EXPECT_EQ(state->speaker_mute_prior.get(), std::nullopt);
    EXPECT_FALSE(marker());
    EXPECT_EQ(mute_lines(log), std::vector<std::string>{std::string(k_warn) +
                                                        "[speaker-mute] set mute=true failed: output mute: device busy"});
    // Writes work again here, so a restore that tried one would succeed and log a second line.
    host->set_volume_failures({});
    lib::restore_speaker_mute(*state);
    EXPECT_EQ(mute_lines(log).size(), 1u) << "the restore finds nothing to lift";
}

TEST_F(SpeakerMute, AFailedRestoreLeavesTheMarkerForTheNextStart) {
    lib::mute_speaker_for_dictation(*state);
    vesk_test::LogCapture log;
    // Set after the mute, so the failure hits the restore alone.
    host->set_volume_failures({.write = "gone"});
    lib::restore_speaker_mute(*state);
    EXPECT_EQ(mute_lines(log),
              std::vector<std::string>{std::string(k_warn) + "[speaker-mute] restore mute=false failed: output mute: gone"});
    // The remembered state is dropped even though the write failed, so another restore in this run
    // would find nothing. The marker alone carries the pending lift to the next start.
    EXPECT_EQ(state->speaker_mute_prior.get(), std::nullopt);
    EXPECT_TRUE(marker());
    EXPECT_TRUE(host->muted(speakers));

    // The next start lifts it.
    host->set_volume_failures({});
    vesk_test::LogCapture start;
    lib::lift_stale_speaker_mute(h.paths.data_dir);
    EXPECT_FALSE(host->muted(speakers));
    EXPECT_FALSE(marker());
    EXPECT_TRUE(start.contains(std::string(k_line) + "[speaker-mute] the last run left the output muted; lifted: true"));
}

TEST_F(SpeakerMute, TheLiftAtStartNeedsTheMarkerAndAlwaysRemovesIt) {
    vesk_test::LogCapture log;
    host->set_muted(speakers, true);
    lib::lift_stale_speaker_mute(h.paths.data_dir);
    EXPECT_TRUE(host->muted(speakers)) << "a mute of the user's own is not ours to lift";
    EXPECT_TRUE(mute_lines(log).empty());

    vesk_test::write_file(h.paths.data_dir / "speaker-muted-by-vesk", "");
    // The lift gets one attempt: its write fails, it logs "lifted: false" and the marker still
    // goes. A marker that stayed could make a later start undo a mute the user has set since.
    host->set_volume_failures({.write = "no server"});
    lib::lift_stale_speaker_mute(h.paths.data_dir);
    EXPECT_TRUE(log.contains("[speaker-mute] the last run left the output muted; lifted: false"));
    EXPECT_FALSE(marker());
}

// The restore must go to the output that was muted, not to whichever is the default by then. In
// the second case the remembered state is cleared and the lift receives only the data directory,
// so the marker has to tell it which output to use.
TEST_F(SpeakerMute, TheMutedOutputIsPutBackAfterTheDefaultOutputChanged) {
    const auto headphones = host->add_output({.name = "headphones"});
    struct Case {
        const char* what;
        std::function<void()> put_back;
    };
    const Case cases[] = {
        {"by the take's own restore", [&] { lib::restore_speaker_mute(*state); }},
        {"by the next start after a killed run",
         [&] {
             state->speaker_mute_prior.set(std::nullopt);  // what the killed run knew is gone
             lib::lift_stale_speaker_mute(h.paths.data_dir);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left the headphones as default, and the mute acts on the default
        // output.
        host->set_default_output(speakers);
        lib::mute_speaker_for_dictation(*state);
        ASSERT_TRUE(host->muted(speakers));
        // Headphones plugged in during the take become the default output.
        host->set_default_output(headphones);
        c.put_back();
        EXPECT_FALSE(host->muted(speakers));
        EXPECT_TRUE(host->mute_writes(headphones).empty());
        EXPECT_FALSE(marker());
    }
}

TEST_F(SpeakerMute, AMarkerWithoutAnOutputLiftsTheDefault) {
    // A marker that names no output, as an older run wrote it.
    host->set_muted(speakers, true);
    // The empty file is enough to trigger the lift, which then falls back to the current default
    // output.
    vesk_test::write_file(h.paths.data_dir / "speaker-muted-by-vesk", "");
    lib::lift_stale_speaker_mute(h.paths.data_dir);
    EXPECT_FALSE(host->muted(speakers));
    EXPECT_FALSE(marker());
}

TEST_F(SpeakerMute, TheGuardLiftsTheMuteUnlessANewTakeIsRecording) {
    // A microphone that has delivered, so a take starts at once.
    const auto mic = host->add_input({.name = "mic"});
    host->set_default_input(mic);
    state->capture = audio::capture::new_audio_capture();
    ASSERT_TRUE(state->capture->ensure_stream());
    std::vector<float> block(480, 0.1f);
    host->push_f32_to_device(mic, block);

    lib::mute_speaker_for_dictation(*state);
    // The take is recording while the guard below lives and dies, so the mute and its remembered
    // state must both survive it.
    ASSERT_TRUE(state->capture->start_recording());
    { lib::SpeakerMuteGuard guard(*h.handle); }
    EXPECT_TRUE(host->muted(speakers)) << "the new take keeps the output muted";
    EXPECT_EQ(state->speaker_mute_prior.get(), false);

    ASSERT_TRUE(state->capture->stop_recording());
    {
        // Both guards are destroyed at the end of the block, moved before first, yet the host may
        // see only a single restoring write.
        lib::SpeakerMuteGuard first(*h.handle);
        lib::SpeakerMuteGuard moved(std::move(first));
    }
    EXPECT_FALSE(host->muted(speakers));
    EXPECT_FALSE(marker());
    EXPECT_EQ(host->mute_writes(speakers), (std::vector<bool>{true, false})) << "a moved guard lifts once";
}

TEST_F(SpeakerMute, TheSettingIsLoadedBeforeTheMuteLockIsTaken) {
    // While the database is busy, a mute waits for it without holding the
    // speaker-mute lock, so a cue or a restore can go on meanwhile.
    std::unique_lock db(state->config_mutex);
    auto mute = std::async(std::launch::async, [&] { lib::mute_speaker_for_dictation(*state); });
    // Gives the mute's thread time to reach the wait for the database, which this test holds
    // through config_mutex.
    std::this_thread::sleep_for(20ms);
    auto other = std::async(std::launch::async, [&] { lib::restore_speaker_mute(*state); });
    // If the mute held its own lock while waiting, the restore would block and this would time
    // out. It is an EXPECT so that the unlock below still runs: returning here would destroy the
    // futures first, and those from std::async wait for their threads, while the mute still waits
    // for the database.
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    db.unlock();
    ASSERT_EQ(mute.wait_for(5s), std::future_status::ready);
    // The restore ran before the mute and found nothing to lift, so the mute that follows the
    // unlock stands.
    EXPECT_TRUE(host->muted(speakers));
}
