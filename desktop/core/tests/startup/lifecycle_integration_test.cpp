// The application's lifecycle on the headless desktop: closes that hide,
// later launches, the quit during a meeting, and the exit sequence with its
// wait for a dictation.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/store.h"
#include "meetings/meetings_state.h"
#include "startup/lifecycle.h"
#include "surfaces/main_window.h"
#include "slots/slots.h"
#include "app/state.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Runs the lifecycle callbacks on a headless desktop with an in-memory database. A test fills the
// slots it cares about, calls start(), drives the window, launch or exit request, and then reads
// the desktop models, the log or the exit code. The slots, the exit flag and the installed clock
// are process-wide, so they are put back around each test.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // A flag left set by an earlier test's exit would make this test's exit look already
        // handled.
        lib::EXIT_HANDLED = false;
        slots::slots() = {};
        auto store = config::open_app_db(":memory:");
        ASSERT_TRUE(store);
        state = std::make_shared<lib::AppState>(h.paths.data_dir, std::move(*store));
        // The set-up runs only in start(), so a test can still change the state or give another
        // set-up before that.
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return Status{};
        });
    }
    void TearDown() override {
        // The application stops while the test's slots are still in place, since the exit calls
        // them. Clearing them first would change what this last exit does.
        h.stop();
        slots::slots() = {};
        lib::EXIT_HANDLED = false;
        // Null unless manual_clock() was called, so tests on the real clock restore nothing.
        if (previous_clock) clock::install_clock(previous_clock);
    }
    void start() { ASSERT_EQ(h.start(lib::on_run_event), ""); }
    // Has to be called before start() if the whole run is to see the manual time; the clock it
    // replaces is kept for TearDown.
    std::shared_ptr<clock::ManualClock> manual_clock() {
        auto c = std::make_shared<clock::ManualClock>();
        previous_clock = clock::install_clock(c);
        return c;
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<clock::Clock> previous_clock;
};

}  // namespace

TEST_F(Lifecycle, ClosingMainOrMeetingHidesItAndOtherWindowsClose) {
    auto meetings = meetings::commands::new_meetings_state(h.paths.data_dir / "meetings");
    // Starts as true, so that finding it false later proves the close handler cleared it.
    meetings->window_shown->store(true);
    // This set-up manages the AppState itself besides the meetings state, so the test does not
    // lean on the one registered in SetUp.
    h.builder.setup([this, meetings](const vesk::shell::AppHandle& app) {
        app.manage(state);
        app.manage(meetings);
        return Status{};
    });
    start();
    ASSERT_TRUE(h.handle->create_window({.label = "meeting", .visible = true}));
    ASSERT_TRUE(h.handle->create_window({.label = "translate-menu", .visible = true}));
    for (auto* label : {"main", "meeting", "translate-menu"}) h.desktop->request_close(label);
    // An empty sync returns once the desktop's thread has had its turn. Two of them let the close
    // requests, and work those requests queue, be done before the models are read.
    h.desktop->sync([] {});
    h.desktop->sync([] {});
    ASSERT_TRUE(h.desktop->window_model("main"));
    EXPECT_FALSE(h.desktop->window_model("main")->visible);
    ASSERT_TRUE(h.desktop->window_model("meeting"));
    EXPECT_FALSE(h.desktop->window_model("meeting")->visible);
    EXPECT_FALSE(meetings->window_shown->load());
    // No model means the window was destroyed, whereas the two windows above still have a model
    // that is merely not visible.
    EXPECT_FALSE(h.desktop->window_model("translate-menu"));
    EXPECT_TRUE(h.desktop->running());
}

TEST_F(Lifecycle, SecondLaunchShowsTheWindowUnlessItCarriesAnotherLink) {
    struct Case {
        std::vector<std::string> args;
        bool shows;
    };
    const Case cases[] = {
        {{}, true},
        {{"/usr/bin/vesk"}, true},
        {{"/usr/bin/vesk", "--minimized"}, true},
        {{"/usr/bin/vesk", "vesk://signed-in"}, true},
        {{"/usr/bin/vesk", "vesk://signed-in/"}, true},
        {{"/usr/bin/vesk", "vesk://signed-in//"}, false},
        {{"/usr/bin/vesk", "vesk://auth?code=1"}, false},
        {{"/usr/bin/vesk", "VESK://signed-in"}, false},
        {{"/usr/bin/vesk", "VeSk:anything"}, false},
        {{"/usr/bin/vesk", "vesk"}, true},
        {{"vesk://auth"}, true},  // the program path itself is not looked at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(lib::second_launch_shows_window(c.args), c.shows);
    }
}

TEST_F(Lifecycle, SecondLaunchWithToggleStartsADictationAndShowsNothing) {
    int toggles = 0;
    slots::slots().send_manual_start = [&] { ++toggles; };
    start();
    // Hidden beforehand, so that a launch that wrongly showed the window would be noticed.
    h.desktop->sync([&] { h.desktop->hide("main"); });
    vesk_test::LogCapture logs;
    h.desktop->sync([&] { lib::on_second_instance(*h.handle, {"/usr/bin/vesk", "--toggle"}, "/"); });
    EXPECT_EQ(toggles, 1);
    EXPECT_FALSE(h.desktop->window_model("main")->visible);
    EXPECT_TRUE(logs.lines().empty());

    // The plain launch now meets a window that is both hidden and minimized, and has to undo both
    // and give it the focus.
    h.desktop->sync([&] { h.desktop->minimize("main"); });
    h.desktop->sync([&] { lib::on_second_instance(*h.handle, {"/usr/bin/vesk"}, "/"); });
    h.desktop->sync([] {});
    auto main = h.desktop->window_model("main");
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(logs.contains("[deep-link] second launch, window shown: true"));
}

TEST_F(Lifecycle, ShowMainWindowCommandNavigatesOnlyWithNav) {
    start();
    lib::show_main_window_cmd(*h.handle, std::nullopt);
    lib::show_main_window_cmd(*h.handle, std::string("settings:account"));
    lib::open_main_window(*h.handle);
    h.desktop->sync([] {});
    // The matcher wants exactly these two messages in this order. That is how the first call, made
    // without a target, is shown to send no navigation.
    EXPECT_THAT(h.desktop->inbox("main"),
                ::testing::ElementsAre(R"({"type":"event","event":"navigate","payload":"settings:account"})",
                                       R"({"type":"event","event":"main-window-opened","payload":null})"));
}

TEST_F(Lifecycle, QuitWithNothingBusyExitsAtOnceAndRemovesTheMarker) {
    // A clock that stands still: with nothing busy no time may pass waiting,
    // however slow the machine is.
    manual_clock();
    vesk_test::write_file(h.paths.data_dir / "running.marker", "1");
    // Written by the clean-up and read only after wait_exit(). With a single request the loop ends
    // on the clean-up's own request, so all three entries are there by then.
    std::vector<std::string> order;
    slots::slots().discard_feedback_captures = [&] { order.push_back("discard"); };
    slots::slots().restore_speaker_mute = [&](const vesk::shell::AppHandle&) { order.push_back("unmute"); };
    slots::slots().release_injector_clipboard = [&] { order.push_back("release"); };
    start();
    vesk_test::LogCapture logs;
    h.desktop->sync([&] { lib::request_quit(*h.handle); });
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(h.paths.data_dir / "running.marker"));
    EXPECT_TRUE(logs.contains("[exit] waited 0 ms for a dictation"));
    EXPECT_TRUE(logs.contains("[exit] restoring speaker mute if a recording held it"));
    EXPECT_THAT(order, ::testing::ElementsAre("release", "discard", "unmute"));
}

// The dictation never finishes here, so only the time limit can end the wait. The manual clock
// makes the fifteen seconds pass without the test really waiting for them.
TEST_F(Lifecycle, QuitWaitsAboutFifteenSecondsForABusyDictation) {
    auto clock = manual_clock();
    state->transcription_busy = true;
    start();
    vesk_test::LogCapture logs;
    h.handle->exit(0);
    // The clean-up thread polls every 50 ms; move time on until it gives up.
    for (std::uint64_t n = 0; n < 300; ++n) {
        // Time moves only after the clean-up thread has entered its n-th sleep, so no step is lost
        // between two polls. 300 steps of 50 ms make 15000 ms, which is the figure the log line
        // has to show.
        clock->wait_for_sleep_number(n);
        clock->advance(50ms);
        if (clock->monotonic_ms() >= 15000) break;
    }
    EXPECT_EQ(h.wait_exit(), 0);
    auto line = logs.matching("[exit] waited");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_THAT(line[0], HasSubstr("[exit] waited 15000 ms for a dictation"));
}

TEST_F(Lifecycle, QuitDuringAMeetingAsksFirst) {
    // Makes a quit find a live meeting, so request_quit() has to show the window and send a
    // question to the page instead of ending the loop.
    slots::slots().meeting_live = [](const vesk::shell::AppHandle&) { return true; };
    start();
    // The window starts hidden, so its being visible afterwards is the work of the quit request.
    h.desktop->sync([&] { h.desktop->hide("main"); });
    h.desktop->click_menu("main-tray", "quit");  // no menu handler here: request it directly
    h.desktop->sync([&] { lib::request_quit(*h.handle); });
    h.desktop->sync([] {});
    EXPECT_TRUE(h.desktop->running());
    EXPECT_TRUE(h.desktop->window_model("main")->visible);
    EXPECT_TRUE(h.desktop->wait_for_message(
        "main", R"({"type":"event","event":"quit-requested","payload":{"meeting":true,"dictation":false}})"));
    slots::slots().meeting_live = nullptr;
}

TEST_F(Lifecycle, TwoExitRequestsStartOneCleanUp) {
    // Shared with the clean-up thread, which may still run after the loop has
    // ended: nothing it touches lives on this test's stack.
    auto meetings_ended = std::make_shared<std::atomic<int>>(0);
    auto cleaned_up = std::make_shared<std::atomic<bool>>(false);
    slots::slots().end_active_meeting = [meetings_ended](const vesk::shell::AppHandle&, const std::string& reason) {
        EXPECT_EQ(reason, "quit");
        ++*meetings_ended;
        return std::optional<std::string>("01ARZ3NDEKTSV4RRFFQ69G5FA3");
    };
    // Answers false, as for an upload that did not settle in the 8000 ms it was given. The exit
    // goes on all the same and puts that answer in its log line.
    slots::slots().wait_upload_settled = [](const vesk::shell::AppHandle&, const std::string& id,
                                            std::chrono::milliseconds wait) {
        EXPECT_EQ(id, "01ARZ3NDEKTSV4RRFFQ69G5FA3");
        EXPECT_EQ(wait, 8000ms);
        return false;
    };
    slots::slots().release_injector_clipboard = [cleaned_up] { cleaned_up->store(true); };
    start();
    vesk_test::LogCapture logs;
    // Both requests are made in one turn on the desktop's thread, so the second arrives while the
    // clean-up of the first is still the current one.
    h.desktop->sync([&] {
        h.handle->exit(0);
        h.handle->exit(0);
    });
    EXPECT_EQ(h.wait_exit(), 0);
    // The second request lets the exit go on, as the clean-up thread's own
    // request does, so the loop may end before that clean-up is through;
    // the test waits for it before the slots are cleared.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!cleaned_up->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(cleaned_up->load());
    // Two clean-ups would have ended the meeting twice and logged two waits.
    EXPECT_EQ(meetings_ended->load(), 1);
    EXPECT_EQ(logs.matching("[exit] waited").size(), 1u);
    EXPECT_TRUE(logs.contains("[exit] meeting ended (its end on the server: false)"));
}

// A restart runs its clean-up on the loop's own thread, where an ordinary exit hands it to a
// separate one. The two thread ids are compared to show this, and the removed marker shows that
// the clean-up was not skipped.
TEST_F(Lifecycle, RestartIsNotHeldAndStillCleansUp) {
    vesk_test::write_file(h.paths.data_dir / "running.marker", "1");
    start();
    std::thread::id cleanup_thread;
    // A plain variable is enough, because the clean-up writes it on the main thread before
    // wait_exit() returns.
    slots::slots().release_injector_clipboard = [&] { cleanup_thread = std::this_thread::get_id(); };
    std::thread::id main_thread;
    h.desktop->sync([&] { main_thread = std::this_thread::get_id(); });
    // A restart through the process plug-in; the harness has no program to
    // re-execute, so the loop just ends with the restart code.
    h.handle->exit(vesk::shell::k_restart_code);
    EXPECT_EQ(h.wait_exit(), vesk::shell::k_restart_code);
    EXPECT_EQ(cleanup_thread, main_thread);
    EXPECT_FALSE(std::filesystem::exists(h.paths.data_dir / "running.marker"));
}
