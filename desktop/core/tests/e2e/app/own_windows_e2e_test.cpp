// Vesk's own windows on the test desktop (Xvfb and openbox, no compositing
// manager) as a user meets them: the main window moves by its drag strip,
// the dictation key and Escape pressed while a Vesk window has the focus
// count once, and the pill covers nothing beside what it draws.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "hotkey/state_machine.h"
#include "surfaces/pill.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class OwnWindows : public AppSession {
protected:
    fs::path artifacts() const {
        const fs::path folder = fs::path(VESK_E2E_ARTIFACTS_DIR) / "own-windows";
        fs::create_directories(folder);
        return folder;
    }

    std::string main_window() const {
        return first_line(output_of("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null"));
    }

    std::string wait_for_main_window() {
        std::string xid;
        EXPECT_TRUE(eventually([&] { return !(xid = main_window()).empty(); }, 60s)) << log_text();
        return xid;
    }

    static std::string root_window() {
        const std::string info = output_of("xwininfo -root 2>/dev/null");
        const std::string key = "Window id: ";
        const auto at = info.find(key);
        if (at == std::string::npos) return "";
        return info.substr(at + key.size(), info.find(' ', at + key.size()) - at - key.size());
    }

    // The mean colour of an area of the screen, and the picture of the whole
    // screen kept under the name.
    std::array<int, 3> screen_area(const std::string& shot, int x, int y, int width, int height) {
        const std::string mean = output_of(support("window_shot.py") + " " + root_window() + " " +
                                           quoted((artifacts() / (shot + ".png")).string()) + " " +
                                           std::to_string(x) + " " + std::to_string(y) + " " +
                                           std::to_string(width) + " " + std::to_string(height) + " 2>&1");
        std::array<int, 3> rgb{-1, -1, -1};
        std::istringstream(mean) >> rgb[0] >> rgb[1] >> rgb[2];
        return rgb;
    }

    // The pill's window once it shows; empty (with a failure) when it never does.
    std::string wait_for_pill() {
        std::string pill;
        EXPECT_TRUE(eventually(
            [&] { return !(pill = first_line(output_of("xdotool search --onlyvisible --name '^" + k_overlay_title +
                                                        "$' 2>/dev/null")))
                              .empty(); },
            60s));
        return pill;
    }

    void activate(const std::string& xid) {
        ASSERT_TRUE(xdotool("windowactivate --sync " + xid + " >/dev/null 2>&1"));
        ASSERT_TRUE(eventually([&] { return output_of("xdotool getactivewindow").find(xid) != std::string::npos; },
                               30s))
            << "the focus is on \"" << output_of("xdotool getactivewindow getwindowname") << "\"";
    }
};

TEST_F(OwnWindows, DraggingTheMainWindowsStripMovesTheWindow) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    const std::string xid = wait_for_main_window();
    ASSERT_FALSE(xid.empty());
    activate(xid);
    ASSERT_TRUE(eventually([&] { return shows("Your dictations will show up here."); }, 60s)) << screen_text();
    const auto before = window_geometry(xid);
    ASSERT_TRUE(before.has_value());

    // Pressed on the strip along the window's top edge, between the name and
    // the status, and carried off in small steps as a hand does until the
    // window follows.
    ASSERT_TRUE(xdotool("mousemove --window " + xid + " " + std::to_string(before->width / 2) + " 10 mousedown 1"));
    int step = 0;
    const auto moved = [&] {
        const auto now = window_geometry(xid);
        return now && (now->x != before->x || now->y != before->y);
    };
    const bool followed = eventually(
        [&] { return xdotool(step++ % 2 ? "mousemove_relative -- -2 -1" : "mousemove_relative 6 4") && moved(); },
        60s);
    ASSERT_TRUE(xdotool("mousemove_relative 60 40"));
    const auto carried = window_geometry(xid);
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(followed) << "the window stayed at " << *before << "\n" << log_text();
    ASSERT_TRUE(carried.has_value());
    const auto after = eventually([&] { return window_geometry(xid) == carried; }, 30s);
    EXPECT_TRUE(after) << "the window went on moving after the button was let go";
    EXPECT_GT(carried->x - before->x, 40) << *before << " -> " << *carried;
    EXPECT_GT(carried->y - before->y, 20) << *before << " -> " << *carried;
    EXPECT_EQ(carried->width, before->width);
    EXPECT_EQ(carried->height, before->height);
    ASSERT_TRUE(xdotool("mousemove 5 5"));
    save_window_picture(root_window(), artifacts() / "main-window-dragged.png");

    // A click on the strip, let go at once, moves nothing.
    const auto still = window_geometry(xid);
    ASSERT_TRUE(xdotool("mousemove --window " + xid + " " + std::to_string(before->width / 2) + " 10 click 1"));
    ASSERT_TRUE(xdotool("mousemove_relative 50 50"));
    EXPECT_EQ(window_geometry(xid), still);
}

TEST_F(OwnWindows, TheDictationKeyAndEscapeInOurOwnWindowCountOnce) {
    sign_in(vesk_lib::config::RecordingMode::Toggle);
    launch();
    const std::string xid = wait_for_main_window();
    ASSERT_FALSE(xid.empty());
    activate(xid);
    ASSERT_TRUE(eventually([&] { return shows("Your dictations will show up here."); }, 60s)) << screen_text();
    const std::string pressed_line = "[hotkey] Pressed mode=";
    const std::string escape_line(vesk_lib::hotkey::k_escape_cancel_log);

    // A tap starts a take; Escape cancels it and the key tapped right after
    // starts the next. The page sees every one of these keys as well, later
    // than the desktop's hook: a copy of a press after the hook's release
    // would stop the take, and a copy of Escape would cancel the next.
    auto voice = start_speaking();
    const auto mode = vesk_lib::config::RecordingMode::Toggle;
    start_take(mode);
    if (HasFatalFailure()) return;
    const std::size_t started_before = log_count(k_take_started);
    ASSERT_TRUE(xdotool("key Escape Control_L"));
    expect_logged_again(escape_line, 0);
    expect_logged_again(k_take_started, started_before);
    std::this_thread::sleep_for(2200ms);
    end_take(mode);

    // The second take is heard and kept; by then the page's copies of every
    // key above have long reached the core.
    ASSERT_TRUE(eventually([&] { return !history_texts().empty(); }, 60s)) << log_text();
    EXPECT_THAT(history_texts(), ::testing::ElementsAre(::testing::HasSubstr("the double heard this")));
    EXPECT_EQ(log_count(pressed_line), 3u) << log_text();
    EXPECT_EQ(log_count(k_take_started), 2u) << log_text();
    EXPECT_EQ(log_count(escape_line), 1u) << log_text();
    EXPECT_EQ(service.count("/dictate"), 1u);
}

TEST_F(OwnWindows, WhileATakeRecordsTheDesktopDrawsThePillsMeter) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    ASSERT_TRUE(xdotool("mousemove 5 5"));
    const std::string pill = wait_for_pill();
    ASSERT_FALSE(pill.empty());

    // On this screen, without a graphics processor, the pill's page hands
    // its meter's row to the desktop once the take shows.
    const auto mode = vesk_lib::config::RecordingMode::PushToTalk;
    auto voice = start_speaking();
    start_take(mode);
    if (HasFatalFailure()) return;
    const std::string shown_line = "[pill] the desktop draws the meter at (";
    ASSERT_TRUE(eventually([&] { return log_text().find(shown_line) != std::string::npos; }, 60s)) << log_text();
    const std::string log = log_text();
    double x = 0, y = 0, height = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + log.find(shown_line) + shown_line.size(), "%lf, %lf), %lf", &x, &y, &height), 3);
    const auto at = window_geometry(pill);
    ASSERT_TRUE(at.has_value());
    // The row's 11 bars, 2 px wide and 2 apart, in terracotta on the dark pill.
    const int left = at->x + static_cast<int>(x), top = at->y + static_cast<int>(y);
    const auto row = [&](const std::string& shot) { return screen_area(shot, left, top, 42, static_cast<int>(height)); };
    std::array<int, 3> seen{};
    EXPECT_TRUE(eventually([&] { return (seen = row("pill-meter")), seen[0] > seen[1] + 25; }, 30s))
        << "the row shows " << seen[0] << " " << seen[1] << " " << seen[2] << "; see " << artifacts() / "pill-meter.png";
    end_take(mode);

    // The bars go with the take.
    EXPECT_TRUE(eventually([&] { return (seen = row("pill-after-meter")), seen[0] < seen[1] + 10; }, 60s))
        << "the row still shows " << seen[0] << " " << seen[1] << " " << seen[2] << "; see "
        << artifacts() / "pill-after-meter.png";
}

TEST_F(OwnWindows, WithoutACompositorTheCompactPillCoversOnlyWhatItDraws) {
    if (!have_tool("xwininfo")) GTEST_SKIP() << "xwininfo is missing (scripts/setup installs it)";
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    ASSERT_TRUE(xdotool("mousemove 5 5"));
    const std::string pill = wait_for_pill();
    ASSERT_FALSE(pill.empty());
    // The idle pill asks for its compact look.
    ASSERT_TRUE(eventually(
        [&] { return log_text().find("[pill-compact] requested target_w=" + fmt::format("{}", vesk_lib::lib::k_pill_compact_width)) != std::string::npos; },
        60s))
        << log_text();
    // At rest: the pill grows by two pixels for a moment whenever it makes its
    // page draw again, so its place is read once it has its own size.
    std::optional<WindowGeometry> at;
    ASSERT_TRUE(eventually(
        [&] {
            at = window_geometry(pill);
            return at && at->width == static_cast<int>(vesk_lib::lib::k_pill_width) &&
                   at->height == static_cast<int>(vesk_lib::lib::k_pill_height);
        },
        60s))
        << "the pill's window is at " << at.value_or(WindowGeometry{});

    // A white window of another program right under the pill.
    editor = std::make_unique<Child>(
        std::vector<std::string>{*python, (k_support_dir / "text_target.py").string(), content().string()},
        inherited_env(), dir / "editor.txt");
    const fs::path ready(content().string() + ".ready");
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 60s)) << read_all(dir / "editor.txt");
    const std::string below = read_all(ready);
    ASSERT_TRUE(xdotool("windowsize " + below + " " + std::to_string(at->width + 200) + " " +
                        std::to_string(at->height + 200) + " windowmove " + below + " " +
                        std::to_string(at->x - 100) + " " + std::to_string(at->y - 100)));
    ASSERT_TRUE(eventually(
        [&] {
            const auto g = window_geometry(below);
            return g && g->x <= at->x && g->y <= at->y && g->x + g->width >= at->x + at->width &&
                   g->y + g->height >= at->y + at->height;
        },
        30s))
        << "the window below is at " << *window_geometry(below);
    ASSERT_TRUE(xdotool("mousemove 5 5"));

    // The pill's window keeps its place and size; the X server clips it to
    // the drawn pill, so its left and right ends show the window below.
    std::array<int, 3> left{}, right{};
    const int end = at->width / 4;
    const bool clear = eventually(
        [&] {
            left = screen_area("pill-compact", at->x, at->y, end, at->height);
            right = screen_area("pill-compact", at->x + at->width - end, at->y, end, at->height);
            return std::min({left[0], left[1], left[2], right[0], right[1], right[2]}) > 200;
        },
        30s);
    EXPECT_TRUE(clear) << "the pill's ends show " << left[0] << " " << left[1] << " " << left[2] << " and "
                       << right[0] << " " << right[1] << " " << right[2] << "; see "
                       << artifacts() / "pill-compact.png";
    const std::string shape = output_of("xwininfo -shape -id " + pill + " 2>&1");
    EXPECT_THAT(shape, ::testing::HasSubstr("Window shape extents:")) << shape;
    EXPECT_THAT(shape, ::testing::Not(::testing::HasSubstr("No window shape defined"))) << shape;
    const auto extents = shape.find("Window shape extents:");
    int shaped_width = 0, shaped_height = 0;
    if (extents != std::string::npos)
        std::sscanf(shape.c_str() + extents + std::string_view("Window shape extents:").size(), " %dx%d",
                    &shaped_width, &shaped_height);
    EXPECT_GT(shaped_width, 0) << shape;
    EXPECT_LT(shaped_width, at->width / 2) << "the compact pill is narrow: " << shape;
    EXPECT_LT(shaped_height, at->height) << shape;
    // What it draws is still there: the middle of the window is not the window below.
    const auto middle = screen_area("pill-compact", at->x + at->width / 2 - 8, at->y + at->height / 2 - 4, 16, 8);
    EXPECT_LT(std::min({middle[0], middle[1], middle[2]}), 200) << "no pill drawn in " << artifacts() / "pill-compact.png";
    std::optional<WindowGeometry> now;
    EXPECT_TRUE(eventually([&] { return (now = window_geometry(pill)) == at; }, 30s))
        << "the pill's window moved or changed its size: " << now.value_or(WindowGeometry{});

    // Lifted by the pointer over it, the pill grows, and its window's shape
    // with it: the part newly drawn is on screen too.
    ASSERT_TRUE(xdotool("mousemove " + std::to_string(at->x + at->width / 2) + " " +
                        std::to_string(at->y + at->height / 2)));
    std::string lifted;
    EXPECT_TRUE(eventually(
        [&] {
            lifted = output_of("xwininfo -shape -id " + pill + " 2>&1");
            const auto found = lifted.find("Window shape extents:");
            int w = 0, h = 0;
            if (found != std::string::npos)
                std::sscanf(lifted.c_str() + found + std::string_view("Window shape extents:").size(), " %dx%d", &w, &h);
            return w > 2 * shaped_width;
        },
        30s))
        << lifted;
    const auto text_row = screen_area("pill-lifted", at->x + at->width / 2 - 60, at->y + at->height / 2 - 6, 120, 4);
    EXPECT_LT(std::min({text_row[0], text_row[1], text_row[2]}), 250) << "see " << artifacts() / "pill-lifted.png";
    ASSERT_TRUE(xdotool("mousemove 5 5"));
}

}  // namespace
