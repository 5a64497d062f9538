// The recording watchdog on the headless desktop with a manual clock: the
// level meter, the silence notice and its recovery, the attention cue and
// the automatic stop at ten minutes.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/store.h"
#include "app/state.h"
#include "dictation/watchdog.h"
#include "support/app_state_fixture.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using Json = vesk::shell::Json;

namespace {

// The capture as the watchdog sees it, set by the test.
class FakeCapture final : public lib::WatchdogCapture {
public:
    // Atomic, like the other values here, because in the loop test the watchdog reads them on its
    // own thread while the test changes them.
    std::atomic<bool> is_recording{false};
    std::atomic<float> peak{0.0f};
    std::atomic<std::uint32_t> current_level{0};
    std::atomic<std::int64_t> elapsed_ms{-1};  // negative: no take
    std::atomic<int> stops{0};
    mutable std::atomic<int> level_reads{0};  // one per recording tick
    // Guards stop_result, which is not atomic and may be read from the thread that stops the take.
    std::mutex stop_mutex;
    Result<std::vector<float>> stop_result = std::vector<float>{0.25f, -0.25f};

    bool recording() const override { return is_recording; }
    // Reading the peak also resets it to zero, so a test has to set it again before every tick
    // that should hear sound; a tick without a fresh value counts as silent.
    float take_peak() override { return peak.exchange(0.0f); }
    std::uint32_t level() const override {
        ++level_reads;
        return current_level;
    }
    std::optional<std::chrono::milliseconds> recording_elapsed() const override {
        const auto ms = elapsed_ms.load();
        if (ms < 0) return std::nullopt;
        return std::chrono::milliseconds(ms);
    }
    // Counts every call, even one that fails. The exchange ends the take in the same step that
    // checks for it, so a second stop gets "Not recording" instead of the samples again.
    Result<std::vector<float>> stop_recording() override {
        ++stops;
        if (!is_recording.exchange(false)) return fail("Not recording");
        std::lock_guard lock(stop_mutex);
        return stop_result;
    }
};

struct WatchdogEvent {
    std::string name;
    Json payload;
};

// Gives each test a running headless shell, a clock that moves when told to, a fake capture and a
// promise that receives the take after an automatic stop. Tests build the watchdog themselves,
// since the settings are read at a take's first tick and have to be in place by then.
class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<clock::ManualClock>();
        // Installed before the state and the shell are set up, so that both start under the manual
        // clock. The clock it replaces is kept for TearDown.
        previous_clock = clock::install_clock(clock_);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
        // The prefix makes it visible whether an error went through this translation on its way to
        // the task.
        services.transcription_error_message = [](const std::string& e) { return "user message for " + e; };
        services.auto_stop_transcription_task = [this](const vesk::shell::AppHandle&, Result<std::vector<float>> take) {
            // A promise can be fulfilled once, so a second hand-over in the same test would throw
            // here.
            handed_over.set_value(std::move(take));
        };
    }
    void TearDown() override {
        // The shell stops first, while the manual clock is still installed; the previous clock
        // comes back after that.
        h.stop();
        clock::install_clock(previous_clock);
    }

    void set_audio_feedback(bool on) {
        state->with_db([&](db::Connection& conn) {
            // Loads the whole configuration and changes one field, so that saving does not reset
            // the others.
            auto cfg = config::load_app_config(conn);
            cfg.audio_feedback = on;
            ASSERT_TRUE(config::save_app_config(conn, cfg));
        });
    }

    // The events that reached the main window since the last call.
    std::vector<WatchdogEvent> events() {
        h.desktop->sync([] {});
        std::vector<WatchdogEvent> out;
        const auto inbox = h.desktop->inbox("main");
        // The inbox keeps its old messages, so reading resumes at `seen`, which then moves to the
        // end. Text that does not parse yields a value that is not an object and is skipped.
        for (std::size_t i = seen; i < inbox.size(); ++i) {
            auto msg = Json::parse(inbox[i], nullptr, false);
            if (msg.is_object() && msg.value("type", "") == "event")
                out.push_back({msg["event"].get<std::string>(), msg["payload"]});
        }
        seen = inbox.size();
        return out;
    }
    // How many level events a window's page has received.
    std::size_t levels_in(const std::string& label) {
        h.desktop->sync([] {});
        std::size_t n = 0;
        for (const auto& text : h.desktop->inbox(label))
            n += Json::parse(text).value("event", "") == lib::k_event_audio_level;
        return n;
    }
    // The names of the events other than the level meter's.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (auto& e : events())
            if (e.name != lib::k_event_audio_level) out.push_back(e.name);
        return out;
    }

    // Ticks at the current time, then moves the clock on to the next tick.
    lib::RecordingWatchdog::Tick tick_and_advance(lib::RecordingWatchdog& w, std::chrono::milliseconds step = 33ms) {
        auto t = w.tick();
        clock_->advance(step);
        return t;
    }
    // Ticks every 33 ms until the clock has moved `span` on, with the peak
    // set before every tick.
    void run_for(lib::RecordingWatchdog& w, std::chrono::milliseconds span, float peak) {
        const auto until = clock_->monotonic_ms() + span.count();
        while (clock_->monotonic_ms() < until) {
            capture->peak = peak;
            tick_and_advance(w);
        }
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<clock::ManualClock> clock_;
    std::shared_ptr<clock::Clock> previous_clock;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    lib::WatchdogServices services;
    std::promise<Result<std::vector<float>>> handed_over;
    // Position in the main window's inbox up to which events() has already read.
    std::size_t seen = 0;
};

constexpr float k_loud = 0.2f;
constexpr float k_silent = 0.0f;

}  // namespace

TEST_F(Watchdog, BetweenTakesNothingIsEmitted) {
    lib::RecordingWatchdog w(*h.handle, capture, services);
    // A hundred ticks cover 3.3 s, longer than the 2 s of silence that would bring the notice
    // during a take.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(tick_and_advance(w), lib::RecordingWatchdog::Tick::Idle);
    EXPECT_TRUE(events().empty());
}

TEST_F(Watchdog, ALoudTakeOnlyFeedsTheLevelMeter) {
    capture->is_recording = true;
    lib::RecordingWatchdog w(*h.handle, capture, services);
    // Raw levels are divided by 10000 before they are shown, so 2500 arrives as 0.25.
    const struct {
        std::uint32_t level;
        double shown;
    } levels[] = {{0, 0.0}, {2500, 0.25}, {1000, 0.1}, {10000, 1.0}};
    for (const auto& l : levels) {
        capture->current_level = l.level;
        capture->peak = k_loud;
        tick_and_advance(w);
    }
    // Levels are sent in full batches, so the four above may still be waiting; these further ticks
    // push them out.
    run_for(w, 10s, k_loud);
    // The levels arrive in order, a few ticks' worth per event.
    std::vector<Json> shown;
    for (auto& e : events()) {
        EXPECT_EQ(e.name, lib::k_event_audio_level);
        ASSERT_TRUE(e.payload.is_array());
        EXPECT_EQ(e.payload.size(), lib::k_levels_per_event);
        for (const auto& v : e.payload) shown.push_back(v);
    }
    // Stops the test before the loop below could index past the end of `shown`.
    ASSERT_GE(shown.size(), std::size(levels));
    for (std::size_t i = 0; i < std::size(levels); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i], Json(levels[i].shown));
    }
}

TEST_F(Watchdog, TheLevelsReachThePillAndTheMainWindowOnlyUntilOnboardingIsCompleted) {
    ASSERT_TRUE(h.handle->create_window({.label = "recording-overlay"}));
    capture->is_recording = true;
    // Both passes use the same shell and database, so the counts taken at the start of a pass keep
    // the first one's events out of the second.
    for (const bool completed : {false, true}) {
        SCOPED_TRACE(completed);
        state->with_db([&](db::Connection& conn) {
            auto cfg = config::load_app_config(conn);
            cfg.onboarding_completed = completed;
            ASSERT_TRUE(config::save_app_config(conn, cfg));
        });
        const std::size_t pill_before = levels_in("recording-overlay"), main_before = levels_in("main");
        // Each take reads the setting at its first tick.
        lib::RecordingWatchdog w(*h.handle, capture, services);
        run_for(w, 1s, k_loud);
        EXPECT_GT(levels_in("recording-overlay"), pill_before);
        // Compares two truth values: the count has to grow while onboarding is open and has to
        // stand still once it is completed.
        EXPECT_EQ(levels_in("main") > main_before, !completed) << "the practice step draws the meter until then";
    }
}

TEST_F(Watchdog, WhereTheDesktopDrawsThePillsMeterItsPageGetsNoLevels) {
    ASSERT_TRUE(h.handle->create_window({.label = "recording-overlay"}));
    // Reads the meter from the window's model, which holds no value as long as the page does its
    // own drawing.
    const auto drawn = [&] {
        h.desktop->sync([] {});
        return h.desktop->window_model("recording-overlay")->level_meter;
    };
    capture->is_recording = true;
    capture->current_level = 5000;  // half of full scale
    lib::RecordingWatchdog w(*h.handle, capture, services);
    run_for(w, 200ms, k_loud);
    EXPECT_GT(levels_in("recording-overlay"), 0u) << "the page draws until it hands the meter over";
    EXPECT_FALSE(drawn());

    // Plays the part of the page handing its meter over. From here on the bars go to the window
    // model and the level events to this page cease.
    state->pill_meter.show(lib::pill_meter_place(
        Json::parse(R"({"x":80,"y":17,"height":16,"barWidth":2,"gap":2,"radius":1,"color":[183,82,47,1]})")).value());
    const std::size_t pill_before = levels_in("recording-overlay"), main_before = levels_in("main");
    run_for(w, 1s, k_loud);
    EXPECT_EQ(levels_in("recording-overlay"), pill_before);
    EXPECT_GT(levels_in("main"), main_before) << "onboarding's practice step still draws its own";
    auto meter = drawn();
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->heights.size(), lib::k_pill_meter_bars);
    // The place above is 16 high, so a level at half of full scale already fills the bar.
    EXPECT_EQ(meter->heights.back(), 16) << "the level of the last tick, at the right";

    // The take ends: the desktop's bars go at the next tick, and the next take starts from an empty ring.
    capture->is_recording = false;
    tick_and_advance(w);
    EXPECT_FALSE(drawn());
    EXPECT_FALSE(state->pill_meter.shown());
}

// With the first tick at 0, the ticks fall at 1999, 2000, 3999 and 4000 ms. The notice comes at
// 2000 and the cue at 4000, each a single millisecond after a tick that must still be quiet.
TEST_F(Watchdog, SilenceIsCountedInWholeSecondsFromTheTakesFirstTick) {
    vesk_test::LogCapture log;
    capture->is_recording = true;
    lib::RecordingWatchdog w(*h.handle, capture, services);
    // The take's first tick comes late; the count starts there, not at the take's start.
    tick_and_advance(w, 1999ms);
    tick_and_advance(w, 1ms);
    EXPECT_TRUE(notices().empty()) << "1.999 s is one whole second";
    tick_and_advance(w, 1999ms);
    EXPECT_EQ(notices(), std::vector<std::string>{std::string(lib::k_event_recording_no_audio)});
    EXPECT_TRUE(log.contains("[vesk_lib][WARN] [watchdog] no voice for 2s — warning user"));
    // The cue waits for 4 whole seconds, and plays once.
    tick_and_advance(w, 1ms);
    EXPECT_FALSE(log.contains("no-sound chime"));
    // The first tick of this run is the one at 4000 ms that plays the cue; the rest show that
    // neither cue nor notice repeats while the silence lasts.
    run_for(w, 10s, k_silent);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(log.matching("[vesk_lib][INFO] [watchdog] no-sound chime").size(), 1u);
}

TEST_F(Watchdog, TheAttentionCueIsAskedForAfterFourSilentSeconds) {
    vesk_test::LogCapture log;
    capture->is_recording = true;
    lib::RecordingWatchdog w(*h.handle, capture, services);
    // The last tick of this run is at 3960 ms, still three whole seconds. The next run ticks at
    // 3993 and then 4026 ms, where the fourth second is complete.
    run_for(w, 3990ms, k_silent);
    EXPECT_FALSE(log.contains("no-sound chime"));
    run_for(w, 100ms, k_silent);
    EXPECT_TRUE(log.contains("no-sound chime"));
    // The cue thread reports the cue by name; with no audio device it fails quietly.
    for (int i = 0; i < 200 && !log.contains("[sound] attention"); ++i) std::this_thread::sleep_for(10ms);
    // The cue plays on a thread of its own that the manual clock does not drive, so the loop above
    // waits in real time, for at most 200 times 10 ms.
    EXPECT_TRUE(log.contains("[sound] attention"));
}

TEST_F(Watchdog, SoundBetweenTheNoticeAndTheCueRecoversAndTheCueCanStillCome) {
    vesk_test::LogCapture log;
    capture->is_recording = true;
    lib::RecordingWatchdog w(*h.handle, capture, services);
    run_for(w, 2500ms, k_silent);
    EXPECT_EQ(notices(), std::vector<std::string>{std::string(lib::k_event_recording_no_audio)});
    // Exactly the threshold counts as sound.
    capture->peak = lib::k_sound_threshold;
    tick_and_advance(w);
    EXPECT_EQ(notices(), std::vector<std::string>{std::string(lib::k_event_recording_audio_ok)});
    // Just under it does not: a fresh 2 s of it gives the notice again, then the cue.
    run_for(w, 2100ms, 0.0049f);
    EXPECT_EQ(notices(), std::vector<std::string>{std::string(lib::k_event_recording_no_audio)});
    // More than 4.6 s have passed since the take began, enough for the cue had the count not
    // restarted at the recovery.
    EXPECT_FALSE(log.contains("no-sound chime"));
    run_for(w, 2100ms, 0.0049f);
    EXPECT_TRUE(log.contains("no-sound chime"));
    // After the cue, recovery and silence alternate without another cue.
    capture->peak = k_loud;
    tick_and_advance(w);
    // Six seconds are long enough for a second cue, so its absence shows that the limit of one
    // holds for the take and not for each silence.
    run_for(w, 6s, k_silent);
    EXPECT_EQ(notices(), (std::vector<std::string>{std::string(lib::k_event_recording_audio_ok),
                                                   std::string(lib::k_event_recording_no_audio)}));
    EXPECT_EQ(log.matching("no-sound chime").size(), 1u);
}

TEST_F(Watchdog, SoundEffectsOffAtTheFirstTickMeansNoCueThroughoutTheTake) {
    vesk_test::LogCapture log;
    // Has to happen before the first tick, which fixes the choice for the whole take; switching it
    // back on a second later changes nothing.
    set_audio_feedback(false);
    capture->is_recording = true;
    lib::RecordingWatchdog w(*h.handle, capture, services);
    run_for(w, 1s, k_silent);
    set_audio_feedback(true);
    run_for(w, 6s, k_silent);
    EXPECT_EQ(notices(), std::vector<std::string>{std::string(lib::k_event_recording_no_audio)});
    EXPECT_FALSE(log.contains("no-sound chime"));

    // The next take reads the setting again and starts its count afresh.
    capture->is_recording = false;
    // This tick lets the watchdog see that the take has ended. Without it the recording would look
    // unbroken, and neither the setting nor the count would start anew.
    tick_and_advance(w);
    capture->is_recording = true;
    // The last tick is at 1881 ms of the new take, just short of the notice. The 3 s that follow
    // take the silence beyond both 2 and 4 seconds.
    run_for(w, 1900ms, k_silent);
    EXPECT_TRUE(notices().empty());
    run_for(w, 3s, k_silent);
    EXPECT_EQ(notices(), std::vector<std::string>{std::string(lib::k_event_recording_no_audio)});
    EXPECT_TRUE(log.contains("no-sound chime"));
}

TEST_F(Watchdog, ATakeReachingTenMinutesIsStoppedAndHandedToTranscription) {
    vesk_test::LogCapture log;
    capture->is_recording = true;
    // Set in advance so that the check after the stop can show the watchdog clearing it.
    state->stop_in_progress = true;
    lib::RecordingWatchdog w(*h.handle, capture, services);
    // One millisecond under the limit is still an ordinary tick; the limit itself, 600000 ms,
    // already stops the take.
    capture->elapsed_ms = 599'999;
    capture->peak = k_loud;
    EXPECT_EQ(tick_and_advance(w), lib::RecordingWatchdog::Tick::Recorded);
    EXPECT_EQ(capture->stops, 0);
    capture->elapsed_ms = 600'000;
    capture->peak = k_loud;
    EXPECT_EQ(w.tick(), lib::RecordingWatchdog::Tick::AutoStopped);

    EXPECT_EQ(notices(), (std::vector<std::string>{std::string(lib::k_event_recording_auto_stopped),
                                                   std::string(lib::k_event_recording_processing)}));
    EXPECT_TRUE(log.contains("[vesk_lib][WARN] [auto-stop] recording hit 600s cap, triggering pipeline"));
    EXPECT_EQ(capture->stops, 1);
    EXPECT_FALSE(state->stop_in_progress);
    auto take = handed_over.get_future();
    // The wait is bounded, so a take that never arrives fails the test instead of hanging it.
    ASSERT_EQ(take.wait_for(5s), std::future_status::ready);
    auto got = take.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<float>{0.25f, -0.25f}));
    // The take is over: the next tick finds none and emits nothing.
    EXPECT_EQ(w.tick(), lib::RecordingWatchdog::Tick::Idle);
    EXPECT_TRUE(events().empty());
}

TEST_F(Watchdog, AFailedStopAtTheLimitHandsOnTheUsersMessage) {
    capture->is_recording = true;
    // Past the limit rather than on it: a take that is first seen late is stopped as well.
    capture->elapsed_ms = 601'000;
    {
        std::lock_guard lock(capture->stop_mutex);
        // The fake still counts as recording, so the stop gets past its own check and returns this
        // error. The task receives it as a failed result, with the text already turned into the
        // user's message.
        capture->stop_result = fail("microphone vanished");
    }
    lib::RecordingWatchdog w(*h.handle, capture, services);
    EXPECT_EQ(w.tick(), lib::RecordingWatchdog::Tick::AutoStopped);
    auto take = handed_over.get_future();
    ASSERT_EQ(take.wait_for(5s), std::future_status::ready);
    auto got = take.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "user message for microphone vanished");
}

TEST_F(Watchdog, TheLoopTicksEvery33msAndPausesTwoSecondsAfterAnAutomaticStop) {
    capture->is_recording = true;
    capture->peak = k_loud;
    // Runs the real loop on its own thread. From here the test and the loop take turns: the test
    // moves the clock, then waits for the loop's next sleep, which means that the tick in between
    // is finished.
    std::jthread loop([&](std::stop_token stop) { lib::recording_watchdog(*h.handle, capture, services, stop); });

    // The first tick comes at once, then one per 33 ms, and each tick's level reaches the meter.
    clock_->wait_for_sleep_number(0);
    EXPECT_EQ(capture->level_reads.load(), 1);
    for (std::uint64_t n = 1; n <= 5; ++n) {
        // Set before the clock moves, because the advance wakes the loop and its tick empties the
        // peak at once.
        capture->peak = k_loud;
        clock_->advance(33ms);
        clock_->wait_for_sleep_number(n);
    }
    EXPECT_EQ(capture->level_reads.load(), 6);
    std::size_t levels = 0;
    for (const auto& e : events()) levels += e.payload.size();
    // One level for each of the six ticks, summed over the payloads since an event carries
    // several. Partial batches are not sent, so k_levels_per_event has to divide 6 for this to
    // hold.
    EXPECT_EQ(levels, 6u);

    // The next tick stops the take, then nothing happens for 2 s.
    capture->elapsed_ms = 600'000;
    // Sleeps are numbered from 0, so the count of those started is also the number of the next
    // one, here the pause that follows the stop.
    const auto before = clock_->sleeps_started();
    clock_->advance(33ms);
    clock_->wait_for_sleep_number(before);
    EXPECT_EQ(handed_over.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(notices(), (std::vector<std::string>{std::string(lib::k_event_recording_auto_stopped),
                                                   std::string(lib::k_event_recording_processing)}));
    const auto pausing = clock_->sleeps_started();
    clock_->advance(1999ms);
    // A real wait that gives the loop a chance to wake too early; the unchanged count then shows
    // that it is still in its pause after 1999 ms.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock_->sleeps_started(), pausing);
    clock_->advance(1ms);
    clock_->wait_for_sleep_number(pausing);
    EXPECT_TRUE(events().empty());

    // The stop is requested before the clock moves, so the loop finds the request already set when
    // it wakes. The jthread joins at the end of the scope, while the objects the loop refers to
    // are still alive.
    loop.request_stop();
    clock_->advance(33ms);
}
