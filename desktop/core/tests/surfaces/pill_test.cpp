// The recording pill and the language pill on the headless desktop: where
// the pill is built on the monitor under the pointer, the anchor and the
// language pill's place, compact re-anchoring, the repaint nudge, and the
// cursor watcher on a manual clock, across monitors of different sizes and
// scales. Monitors are given the way the desktop reports them: physical
// pixels that are the logical rectangle times the monitor's own scale, and
// the pointer scaled by the monitor under it.

#include "surfaces/pill.h"

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/service.h"
#include "platform/fake/fake_window_system.h"
#include "config/settings.h"
#include "config/store.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "support/app_state_fixture.h"
#include "support/geometry_print.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib;
using vesk::platform::LogicalPosition;
using vesk::platform::LogicalSize;
using vesk::platform::Monitor;
using vesk::shell::Json;
using Strings = std::vector<std::string>;

// One monitor at 1, as a plain desktop has.
const std::vector<Monitor> k_single = {{"A", 0, 0, 1920, 1080, 1.0, true}};
// Logical rectangles: A (0, 0) 1920x1080 at 1, primary; B (1920, 0)
// 2560x1440 at 2; C (-1280, 300) 1280x1024 at 1.
const std::vector<Monitor> k_desk = {{"A", 0, 0, 1920, 1080, 1.0, true},
                                     {"B", 3840, 0, 5120, 2880, 2.0, false},
                                     {"C", -1280, 300, 1280, 1024, 1.0, false}};
// Both at 2, as an X server scaled as a whole: A (0, 0) 1920x1080, B (1920, 0) 1280x720.
const std::vector<Monitor> k_hidpi = {{"A", 0, 0, 3840, 2160, 2.0, true}, {"B", 3840, 0, 2560, 1440, 2.0, false}};
// Logical 1600x900 at 1.5.
const std::vector<Monitor> k_fractional = {{"F", 0, 0, 2400, 1350, 1.5, true}};

// Where the pill belongs on each monitor of k_desk.
constexpr LogicalPosition k_pill_on_a{820, 964};
constexpr LogicalPosition k_pill_on_b{3060, 1324};
constexpr LogicalPosition k_pill_on_c{-780, 1208};

std::pair<std::int32_t, std::int32_t> physical(double x, double y, double scale) {
    return {static_cast<std::int32_t>(x * scale), static_cast<std::int32_t>(y * scale)};
}

class Pill : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<clock::ManualClock>();
        previous_clock = clock::install_clock(clock_);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        lib::reset_command_registry_for_tests();
        lib::register_pill_commands();
        h.builder.invoke_handler(lib::invoke_handler);
        ASSERT_EQ(h.start(), "");
        api::translate_pair_slot().set(std::nullopt);
    }
    void TearDown() override {
        stop_watcher();
        h.stop();
        clock::install_clock(previous_clock);
        lib::reset_command_registry_for_tests();
        api::translate_pair_slot().set(std::nullopt);
    }

    const vesk::shell::AppHandle& app() { return *h.handle; }

    void set_onboarding(bool done) {
        state->with_db([&](db::Connection& conn) {
            auto cfg = config::load_app_config(conn);
            cfg.onboarding_completed = done;
            ASSERT_TRUE(config::save_app_config(conn, cfg));
        });
    }
    void make_window(const std::string& label, LogicalPosition at, LogicalSize size, bool visible = true) {
        vesk::platform::WindowOptions o;
        o.label = label;
        o.position = at;
        o.size = size;
        o.visible = visible;
        ASSERT_TRUE(app().create_window(o)) << label;
    }
    void make_pill(LogicalPosition at, LogicalSize size = {280, 50}) {
        make_window(lib::k_recording_overlay_label, at, size);
    }
    void destroy(const std::string& label) {
        h.desktop->sync([&] { h.desktop->destroy_window(label); });
    }
    std::optional<LogicalPosition> position_of(const std::string& label) {
        h.desktop->sync([] {});
        auto m = h.desktop->window_model(label);
        if (!m) return std::nullopt;
        return m->position;
    }
    std::optional<LogicalSize> size_of(const std::string& label) {
        h.desktop->sync([] {});
        auto m = h.desktop->window_model(label);
        if (!m) return std::nullopt;
        return m->size;
    }

    // The names of the events that reached the main window since the last call.
    Strings events() {
        h.desktop->sync([] {});
        Strings out;
        const auto inbox = h.desktop->inbox("main");
        for (std::size_t i = seen; i < inbox.size(); ++i) {
            auto msg = Json::parse(inbox[i], nullptr, false);
            if (msg.is_object() && msg.value("type", "") == "event") out.push_back(msg["event"].get<std::string>());
        }
        seen = inbox.size();
        return out;
    }

    // Starts the watcher; it ticks once at once and then sleeps.
    void start_watcher() {
        const auto before = clock_->sleeps_started();
        watcher = lib::start_pill_cursor_watcher(app());
        clock_->wait_for_sleep_number(before);
        h.desktop->sync([] {});
    }
    // One more tick: the period passes, the watcher ticks and sleeps again,
    // and what it posted to the main thread has run.
    void tick() {
        const auto before = clock_->sleeps_started();
        clock_->advance(lib::k_pill_watch_period);
        clock_->wait_for_sleep_number(before);
        h.desktop->sync([] {});
    }
    // Lets `total` pass in small steps, each time until the watcher sleeps
    // again, whether it ticked in between or not.
    void run_for(std::chrono::milliseconds total) {
        const auto id = watcher.get_id();
        for (auto passed = 0ms; passed < total; passed += k_step) {
            clock_->advance(k_step);
            while (!clock_->waits_for_advance(id)) std::this_thread::yield();
        }
        h.desktop->sync([] {});
    }
    void stop_watcher() {
        if (!watcher.joinable()) return;
        watcher.request_stop();
        clock_->advance(std::chrono::milliseconds(clock::k_stop_poll_ms));
        watcher.join();
    }
    static constexpr auto k_step = 50ms;

    vesk_test::ShellHarness h;
    std::shared_ptr<clock::ManualClock> clock_;
    std::shared_ptr<clock::Clock> previous_clock;
    std::shared_ptr<lib::AppState> state;
    std::jthread watcher;
    std::size_t seen = 0;
};

// ---- building the pill ----

TEST_F(Pill, IsBuiltAtTheBottomCentreOfTheMonitorUnderThePointer) {
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
        std::optional<LogicalPosition> expected;  // none: no pill is built
    };
    const std::vector<Monitor> no_primary = {{"A", 0, 0, 1920, 1080, 1.0, false}};
    const Case cases[] = {
        {"one monitor", k_single, std::pair{960, 540}, LogicalPosition{820, 964}},
        {"desk, pointer on A", k_desk, physical(100, 100, 1), k_pill_on_a},
        {"desk, pointer on B at 2", k_desk, physical(3000, 700, 2), k_pill_on_b},
        {"desk, pointer on C left of the primary", k_desk, physical(-1000, 500, 1), k_pill_on_c},
        // A's right edge is B's: it belongs to B.
        {"desk, pointer on A's right edge", k_desk, physical(1920, 500, 2), k_pill_on_b},
        // Above C's top edge lies no monitor: the primary takes the pill.
        {"desk, pointer on no monitor", k_desk, physical(-500, 100, 1), k_pill_on_a},
        {"hidpi, pointer on B", k_hidpi, physical(2000, 100, 2), LogicalPosition{2420, 604}},
        {"hidpi, pointer on A's bottom right", k_hidpi, physical(1919, 1079, 2), LogicalPosition{820, 964}},
        {"fractional scale", k_fractional, std::pair{1200, 675}, LogicalPosition{660, 784}},
        {"no pointer", k_desk, std::nullopt, std::nullopt},
        {"no primary monitor", no_primary, std::pair{960, 540}, std::nullopt},
        {"no monitor at all", {}, std::pair{960, 540}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        destroy(lib::k_recording_overlay_label);
        h.desktop->set_monitors(c.monitors);
        h.desktop->set_cursor(c.cursor);
        vesk_test::LogCapture log;
        lib::create_recording_pill(app());
        EXPECT_EQ(position_of(lib::k_recording_overlay_label), c.expected);
        if (c.expected) {
            EXPECT_EQ(size_of(lib::k_recording_overlay_label), (LogicalSize{280, 50}));
            EXPECT_TRUE(log.contains(fmt::format("[setup] recording overlay window created at ({:.0f}, {:.0f}) size 280x50",
                                                 c.expected->x, c.expected->y)));
        } else {
            EXPECT_TRUE(log.contains("[WARN] [setup] no primary monitor — overlay window skipped"));
        }
    }
}

TEST_F(Pill, StaysHiddenUntilOnboardingIsCompletedAndNeverTakesTheFocus) {
    for (bool onboarded : {false, true}) {
        SCOPED_TRACE(onboarded ? "onboarded" : "before onboarding");
        destroy(lib::k_recording_overlay_label);
        set_onboarding(onboarded);
        lib::create_recording_pill(app());
        h.desktop->sync([] {});
        auto pill = h.desktop->window_model(lib::k_recording_overlay_label);
        ASSERT_TRUE(pill);
        EXPECT_EQ(pill->visible, onboarded);
        EXPECT_FALSE(pill->focused);
        EXPECT_FALSE(pill->focusable);
        EXPECT_TRUE(pill->always_on_top);
        EXPECT_FALSE(pill->decorations);
        EXPECT_FALSE(pill->options.resizable);
        EXPECT_TRUE(pill->options.transparent);
        EXPECT_EQ(pill->options.url, "pill.html");
        EXPECT_EQ(pill->title, "Vesk Overlay");
    }
}

TEST_F(Pill, ASecondBuildIsLoggedAsAFailureAndLeavesTheFirstPill) {
    make_pill({5, 5});
    vesk_test::LogCapture log;
    lib::create_recording_pill(app());
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{5, 5}));
    EXPECT_TRUE(log.contains("[ERROR] [setup] failed to create overlay window: "));
}

// ---- the anchor and the language pill's place ----

TEST_F(Pill, AnchorIsTheBottomCentreOfTheMonitorHoldingThePillsCentre) {
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::optional<LogicalPosition> pill;  // none: no pill window
        Result<LogicalPosition> expected;
    };
    const std::vector<Monitor> no_primary = {{"A", 0, 0, 1920, 1080, 1.0, false}};
    const Case cases[] = {
        {"pill on A", k_desk, k_pill_on_a, LogicalPosition{960, 1014}},
        {"pill on B", k_desk, k_pill_on_b, LogicalPosition{3200, 1374}},
        {"pill on C", k_desk, k_pill_on_c, LogicalPosition{-640, 1258}},
        // The pill's left edge is on A, its centre on B.
        {"pill across A and B", k_desk, LogicalPosition{1800, 500}, LogicalPosition{3200, 1374}},
        {"pill on no monitor", k_desk, LogicalPosition{-5000, -5000}, LogicalPosition{960, 1014}},
        {"pill on no monitor, no primary", no_primary, LogicalPosition{-5000, -5000},
         fail(std::string(lib::k_no_monitor_containing_overlay))},
        {"no monitors", {}, k_pill_on_a, fail(std::string(lib::k_no_monitor_containing_overlay))},
        {"no pill", k_desk, std::nullopt, fail(std::string(lib::k_no_overlay_window))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        destroy(lib::k_recording_overlay_label);
        h.desktop->set_monitors(c.monitors);
        if (c.pill) make_pill(*c.pill);
        EXPECT_EQ(lib::get_overlay_anchor(app()), c.expected);
    }
}

TEST_F(Pill, AnchorCommandAnswersAPairOrTheErrorText) {
    h.desktop->set_monitors(k_desk);
    EXPECT_NE(h.call("main", "get_overlay_anchor").find(R"("ok":false,"error":"no overlay window")"), std::string::npos);
    make_pill(k_pill_on_b);
    vesk_test::LogCapture log;
    EXPECT_NE(h.call("main", "get_overlay_anchor").find(R"("ok":true,"value":[3200.0,1374.0])"), std::string::npos);
    EXPECT_TRUE(log.contains("[cmd] get_overlay_anchor → (3200, 1374)"));
}

TEST_F(Pill, LanguagePillBelongsLeftOfThePillOnThePillsMonitor) {
    struct Case {
        const char* name;
        std::optional<LogicalPosition> pill;
        LogicalSize pill_size;
        bool translating;
        std::optional<LogicalPosition> expected;
    };
    const Case cases[] = {
        {"on A", k_pill_on_a, {280, 50}, false, LogicalPosition{774, 964}},
        {"on A while translating", k_pill_on_a, {280, 50}, true, LogicalPosition{748, 964}},
        // Follows the pill window's own width.
        {"on B, a narrower pill", k_pill_on_b, {200, 50}, false, LogicalPosition{3054, 1324}},
        // The pill's corner is on A but most of it is on B.
        {"mostly on B", LogicalPosition{1900, 500}, {280, 50}, false, LogicalPosition{3014, 1324}},
        {"on C", k_pill_on_c, {280, 50}, false, LogicalPosition{-826, 1208}},
        {"pill on no monitor", LogicalPosition{-5000, -5000}, {280, 50}, false, std::nullopt},
        {"no pill", std::nullopt, {280, 50}, false, std::nullopt},
    };
    h.desktop->set_monitors(k_desk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        destroy(lib::k_recording_overlay_label);
        if (c.pill) make_pill(*c.pill, c.pill_size);
        api::translate_pair_slot().set(c.translating ? api::TranslatePair{{"German", "English"}} : std::nullopt);
        EXPECT_EQ(lib::overlay_monitor_geometry(app()), c.expected);
    }
}

// ---- compact, repaint, visibility ----

TEST_F(Pill, CompactPutsThePillAndAVisibleLanguagePillBackInPlace) {
    enum class Lang { Absent, Visible, Hidden };
    struct Case {
        const char* name;
        bool compact;
        Lang lang;
        bool translating;
        std::optional<LogicalPosition> lang_expected;
    };
    constexpr LogicalPosition lang_start{10, 10};
    const Case cases[] = {
        {"compact, no language pill", true, Lang::Absent, false, std::nullopt},
        {"full, no language pill", false, Lang::Absent, false, std::nullopt},
        {"compact, language pill shown", true, Lang::Visible, false, LogicalPosition{3014, 1324}},
        {"full, language pill shown while translating", false, Lang::Visible, true, LogicalPosition{2988, 1324}},
        {"compact, language pill hidden", true, Lang::Hidden, false, lang_start},
    };
    h.desktop->set_monitors(k_desk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        destroy(lib::k_recording_overlay_label);
        destroy(lib::k_lang_pill_label);
        // Dragged away from its place, but still mostly on B.
        make_pill({2000, 100});
        if (c.lang != Lang::Absent) make_window(lib::k_lang_pill_label, lang_start, {38, 50}, c.lang == Lang::Visible);
        api::translate_pair_slot().set(c.translating ? api::TranslatePair{{"de", "en"}} : std::nullopt);
        vesk_test::LogCapture log;
        EXPECT_TRUE(lib::set_overlay_compact(app(), c.compact));
        EXPECT_EQ(position_of(lib::k_recording_overlay_label), k_pill_on_b);
        EXPECT_EQ(size_of(lib::k_recording_overlay_label), (LogicalSize{280, 50}));
        EXPECT_EQ(position_of(lib::k_lang_pill_label), c.lang_expected);
        EXPECT_TRUE(log.contains(fmt::format(
            "[pill-compact] requested target_w={} mp=(3840,0) ms=(5120x2880) scale=2 mlw=2560 → x={} "
            "window_center=3200 monitor_center=3200",
            c.compact ? 50 : 280, c.compact ? 3175 : 3060)));
    }
}

TEST_F(Pill, CompactFailsWithoutThePillOrItsMonitor) {
    h.desktop->set_monitors(k_desk);
    EXPECT_EQ(lib::set_overlay_compact(app(), true), fail(std::string(lib::k_no_recording_overlay_window)));
    make_pill({-5000, -5000});
    EXPECT_EQ(lib::set_overlay_compact(app(), false), fail(std::string(lib::k_no_current_monitor)));
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{-5000, -5000}));
    EXPECT_NE(h.call("main", "set_overlay_compact", R"({"compact":true})").find(R"("error":"no current monitor")"),
              std::string::npos);
}

TEST_F(Pill, RepaintNudgesTheHeightAndPutsItBackAfter24ms) {
    make_pill(k_pill_on_a);
    const auto before = clock_->sleeps_started();
    EXPECT_NE(h.call("main", "overlay_repaint").find(R"("ok":true)"), std::string::npos);
    clock_->wait_for_sleep_number(before);
    EXPECT_EQ(size_of(lib::k_recording_overlay_label), (LogicalSize{280, 52}));
    clock_->advance(23ms);
    EXPECT_EQ(size_of(lib::k_recording_overlay_label), (LogicalSize{280, 52}));
    clock_->advance(1ms);
    for (int i = 0; i < 5000 && size_of(lib::k_recording_overlay_label) != LogicalSize{280, 50}; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(size_of(lib::k_recording_overlay_label), (LogicalSize{280, 50}));
}

TEST_F(Pill, VisibilityCommandsActOnExistingWindowsOnly) {
    // Without the windows nothing happens and nothing is built.
    EXPECT_NE(h.call("main", "set_pill_visible", R"({"visible":true})").find(R"("ok":true)"), std::string::npos);
    lib::hide_lang_pill(app());
    lib::overlay_repaint(app());
    EXPECT_FALSE(h.desktop->window_model(lib::k_recording_overlay_label));
    EXPECT_FALSE(h.desktop->window_model(lib::k_lang_pill_label));

    make_window(lib::k_recording_overlay_label, k_pill_on_a, {280, 50}, false);
    make_window(lib::k_lang_pill_label, {774, 964}, {38, 50}, true);
    for (bool visible : {true, false, true}) {
        h.call("main", "set_pill_visible", visible ? R"({"visible":true})" : R"({"visible":false})");
        h.desktop->sync([] {});
        EXPECT_EQ(h.desktop->window_model(lib::k_recording_overlay_label)->visible, visible);
    }
    lib::hide_lang_pill(app());
    h.desktop->sync([] {});
    EXPECT_FALSE(h.desktop->window_model(lib::k_lang_pill_label)->visible);
}

// ---- the cursor watcher ----

TEST_F(Pill, WatcherMovesBothPillsOnlyWhenThePointerReachesAnotherMonitor) {
    h.desktop->set_monitors(k_desk);
    h.desktop->set_cursor(physical(100, 100, 1));
    make_pill({0, 0});
    make_window(lib::k_lang_pill_label, {0, 0}, {10, 10});
    vesk_test::LogCapture log;

    // No monitor is remembered at start, so the first tick anchors.
    start_watcher();
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), k_pill_on_a);
    EXPECT_EQ(position_of(lib::k_lang_pill_label), (LogicalPosition{774, 964}));
    EXPECT_EQ(size_of(lib::k_lang_pill_label), (LogicalSize{38, 50}));

    // Moves within A leave a pill the user dragged away where it is.
    h.desktop->sync([&] { h.desktop->set_position(lib::k_recording_overlay_label, {10, 10}); });
    for (auto [x, y] : std::vector<std::pair<int, int>>{{500, 500}, {1900, 10}, {0, 1079}}) {
        h.desktop->set_cursor(physical(x, y, 1));
        tick();
    }
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{10, 10}));

    // To B, at scale 2, while translating: both move once.
    api::translate_pair_slot().set(api::TranslatePair{{"German", "English"}});
    h.desktop->set_cursor(physical(2500, 300, 2));
    tick();
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), k_pill_on_b);
    EXPECT_EQ(position_of(lib::k_lang_pill_label), (LogicalPosition{2988, 1324}));
    EXPECT_EQ(size_of(lib::k_lang_pill_label), (LogicalSize{64, 50}));
    EXPECT_TRUE(log.contains(R"([poll] cursor moved to monitor #1 (Some("B")) → overlay → (3060, 1324))"));

    // Off every monitor and back to B: B is still the remembered one.
    h.desktop->sync([&] { h.desktop->set_position(lib::k_recording_overlay_label, {10, 10}); });
    h.desktop->set_cursor(physical(-3000, -3000, 1));
    tick();
    h.desktop->set_cursor(physical(3000, 1000, 2));
    tick();
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{10, 10}));

    // On to C, left of the primary.
    h.desktop->set_cursor(physical(-1000, 1000, 1));
    tick();
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), k_pill_on_c);
    EXPECT_EQ(log.matching("[poll] cursor moved to monitor").size(), 3u);
}

TEST_F(Pill, WatcherRemembersTheMonitorEvenWithoutThePill) {
    h.desktop->set_monitors(k_hidpi);
    h.desktop->set_cursor(physical(2000, 100, 2));
    start_watcher();
    tick();
    EXPECT_EQ(events(), Strings{});

    // The pill appears on A while the pointer stays on B: not re-anchored.
    make_pill({0, 0});
    h.desktop->set_cursor(physical(2100, 200, 2));
    tick();
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{0, 0}));

    h.desktop->set_cursor(physical(100, 100, 2));
    tick();
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{820, 964}));
}

TEST_F(Pill, WatcherAnnouncesNearAndOverOnlyWhenTheyChange) {
    // The pill on A spans x 820..1100 and y 964..1014; the near circle's
    // centre is (960, 989), 320 around it.
    h.desktop->set_monitors(k_desk);
    h.desktop->set_cursor(physical(100, 100, 1));
    make_pill(k_pill_on_a);
    start_watcher();
    EXPECT_EQ(events(), Strings{});

    struct Step {
        const char* name;
        std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
        Strings expected;
        bool over;
    };
    const Step steps[] = {
        {"exactly 320 above the centre", std::pair{960, 669}, {"cursor-near-pill"}, false},
        {"one pixel further", std::pair{960, 668}, {"cursor-far-from-pill"}, false},
        {"the pill's top left corner", std::pair{820, 964}, {"cursor-near-pill", "cursor-over-pill"}, true},
        {"still on the pill", std::pair{1099, 1013}, {}, true},
        {"its right edge is outside", std::pair{1100, 1013}, {"cursor-away-from-pill"}, false},
        {"its bottom edge is outside", std::pair{960, 1014}, {}, false},
        {"back on the pill", std::pair{960, 1000}, {"cursor-over-pill"}, true},
        {"off every monitor from over", std::pair{-5000, -5000}, {"cursor-far-from-pill", "cursor-away-from-pill"}, false},
        {"near again", std::pair{960, 700}, {"cursor-near-pill"}, false},
        {"off every monitor from near", std::pair{-5000, -5000}, {"cursor-far-from-pill"}, false},
        {"still off", std::pair{-5000, -5000}, {}, false},
        // The pointer's position cannot be read: nothing changes.
        {"pointer unreadable", std::nullopt, {}, false},
        // On B, 2 x (3200, 1349) is B's pill centre.
        {"on B's pill", physical(3200, 1349, 2), {"cursor-near-pill", "cursor-over-pill"}, true},
        {"pointer unreadable on the pill", std::nullopt, {}, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        h.desktop->set_cursor(s.cursor);
        tick();
        EXPECT_EQ(events(), s.expected);
        EXPECT_EQ(state->cursor_over_pill.load(), s.over);
    }
}

TEST_F(Pill, WatcherTestsOverAgainstThePillWindowsOwnWidth) {
    h.desktop->set_monitors(k_single);
    h.desktop->set_cursor(std::pair{850, 1000});
    make_pill(k_pill_on_a);
    start_watcher();
    EXPECT_EQ(events(), (Strings{"cursor-near-pill", "cursor-over-pill"}));
    // A 200-wide pill spans 860..1060 on the same centre line.
    h.desktop->sync([&] { h.desktop->set_size(lib::k_recording_overlay_label, {200, 50}); });
    tick();
    EXPECT_EQ(events(), Strings{"cursor-away-from-pill"});
}

TEST_F(Pill, WatcherLogsAnUnreadablePointerOnceEvery5Seconds) {
    h.desktop->set_monitors(k_single);
    h.desktop->set_cursor(std::nullopt);
    make_pill({0, 0});
    vesk_test::LogCapture log;
    start_watcher();
    // Quick ticks for a second, then one a second as nothing changes.
    run_for(4950ms);
    EXPECT_TRUE(log.matching("[poll] cursor_logical_and_monitors failed").empty());
    run_for(50ms);
    EXPECT_EQ(log.matching("[WARN] [poll] cursor_logical_and_monitors failed").size(), 1u);
    run_for(5000ms);
    EXPECT_EQ(log.matching("[poll] cursor_logical_and_monitors failed").size(), 2u);

    // It kept running: a readable pointer anchors the pill.
    h.desktop->set_cursor(std::pair{960, 540});
    run_for(lib::k_pill_watch_rest_period);
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{820, 964}));
}

TEST_F(Pill, WatcherRestsWhileNothingChangesAndFollowsQuicklyOnceItDoes) {
    h.desktop->set_monitors(k_desk);
    h.desktop->set_cursor(physical(100, 100, 1));
    make_pill(k_pill_on_a);
    start_watcher();
    // A second of the same scene: the watcher now looks once a second.
    run_for(lib::k_pill_watch_period * lib::k_pill_watch_settle_ticks);
    EXPECT_EQ(events(), Strings{});

    struct Step {
        const char* name;
        std::function<void()> change;
        std::chrono::milliseconds unseen_for;  // how long the change goes unnoticed
        Strings expected;
        std::optional<LogicalPosition> pill;
    };
    const Step steps[] = {
        {"the pointer comes near while the watcher rests",
         [&] { h.desktop->set_cursor(std::pair{960, 700}); },
         lib::k_pill_watch_rest_period - k_step, {"cursor-near-pill"}, k_pill_on_a},
        // The change woke it up: the next ones are seen within a quick tick.
        {"and over the pill", [&] { h.desktop->set_cursor(std::pair{960, 1000}); }, lib::k_pill_watch_period - k_step,
         {"cursor-over-pill"}, k_pill_on_a},
        {"and onto monitor B", [&] { h.desktop->set_cursor(physical(3000, 700, 2)); },
         lib::k_pill_watch_period - k_step, {"cursor-far-from-pill", "cursor-away-from-pill"}, k_pill_on_b},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        run_for(s.unseen_for);
        EXPECT_EQ(events(), Strings{});
        run_for(k_step);
        EXPECT_EQ(events(), s.expected);
        EXPECT_EQ(position_of(lib::k_recording_overlay_label), s.pill);
    }

    // At rest again, a monitor that goes away is noticed within the rest period.
    run_for(lib::k_pill_watch_period * lib::k_pill_watch_settle_ticks);
    h.desktop->set_monitors(k_single);
    h.desktop->set_cursor(std::pair{960, 540});
    run_for(lib::k_pill_watch_rest_period);
    EXPECT_EQ(position_of(lib::k_recording_overlay_label), (LogicalPosition{820, 964}));

    // Long idle: it looks only once per idle period, and the pointer that
    // comes back is seen within one.
    run_for(lib::k_pill_watch_period * lib::k_pill_watch_settle_ticks +
            lib::k_pill_watch_rest_period * (lib::k_pill_watch_idle_ticks - lib::k_pill_watch_settle_ticks));
    events();
    h.desktop->set_cursor(std::pair{960, 1000});
    run_for(lib::k_pill_watch_idle_period - k_step);
    EXPECT_EQ(events(), Strings{});
    run_for(k_step);
    EXPECT_EQ(events(), (Strings{"cursor-near-pill", "cursor-over-pill"}));
}

TEST_F(Pill, IdleWatcherSleepsUntilThePointerMovesWhereTheDesktopAnnouncesIt) {
    auto windows = std::make_shared<vesk::platform::FakeWindowSystem>();
    vesk::platform::install_window_system(windows);
    h.desktop->set_monitors(k_single);
    h.desktop->set_cursor(std::pair{100, 100});
    make_pill({820, 964});
    start_watcher();
    const auto to_idle = lib::k_pill_watch_period * lib::k_pill_watch_settle_ticks +
                         lib::k_pill_watch_rest_period * (lib::k_pill_watch_idle_ticks - lib::k_pill_watch_settle_ticks);
    run_for(to_idle);
    EXPECT_EQ(events(), Strings{});

    // Idle: the pointer that comes near is seen at its movement, not at a
    // look of its own every idle period.
    h.desktop->set_cursor(std::pair{960, 700});
    run_for(lib::k_pill_watch_idle_period * 3);
    EXPECT_EQ(events(), Strings{});
    windows->move_pointer();
    run_for(std::chrono::milliseconds(clock::k_stop_poll_ms));
    EXPECT_EQ(events(), Strings{"cursor-near-pill"});

    // Idle again: a change no movement announces (a warped pointer) is seen
    // within the idle limit.
    run_for(to_idle);
    h.desktop->set_cursor(std::pair{960, 1000});
    run_for(lib::k_pill_watch_idle_limit - lib::k_pill_watch_idle_period);
    EXPECT_EQ(events(), Strings{});
    run_for(lib::k_pill_watch_idle_period);
    EXPECT_EQ(events(), Strings{"cursor-over-pill"});

    stop_watcher();
    vesk::platform::install_window_system(nullptr);
}

TEST_F(Pill, WatcherStopsWhileWaitingForTheMainThread) {
    // A loop that never runs the watcher's question must not hold its stop.
    h.desktop->set_monitors(k_single);
    start_watcher();
    std::promise<void> release;
    auto held = release.get_future().share();
    h.desktop->post([held] { held.wait(); });
    clock_->advance(lib::k_pill_watch_period);
    // Gives the watcher time to ask; it stops just the same if it has not yet.
    std::this_thread::sleep_for(20ms);
    watcher.request_stop();
    watcher.join();
    release.set_value();
}

}  // namespace
