// The screen capture on a real X display: a window of a known colour put on
// the screen shows in the picture at its place, in RGB order.
//
// Run inside a private test desktop: scripts/with-desktop ctest -L e2e.
// Without a display the test is skipped.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_screen.h"
#include "e2e/support/orange_window.h"

namespace {

using namespace std::chrono_literals;

TEST(X11ScreenCapture, AColouredWindowShowsAtItsPlace) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display; run through scripts/with-desktop";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    const Window window = vesk_e2e::show_orange_window(display, 40, 30, 120, 80);
    ASSERT_NE(window, None);

    const auto capture = vesk::platform::make_x11_screen_capture();
    vesk::platform::RgbaImage picture;
    // The server paints the background once the window is mapped, shortly after.
    const auto centre = [&picture] {
        const std::size_t at = (std::size_t(70) * picture.width + 100) * 4;
        return std::array<int, 4>{picture.rgba[at], picture.rgba[at + 1], picture.rgba[at + 2], picture.rgba[at + 3]};
    };
    // However long a busy server takes to paint it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
        auto taken = capture->capture_screen();
        ASSERT_TRUE(taken) << taken.error();
        picture = std::move(*taken);
        if (centre() == std::array<int, 4>{0xf0, 0x80, 0x10, 255}) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(picture.width, static_cast<std::uint32_t>(DisplayWidth(display, screen)));
    EXPECT_EQ(picture.height, static_cast<std::uint32_t>(DisplayHeight(display, screen)));
    EXPECT_EQ(centre(), (std::array<int, 4>{0xf0, 0x80, 0x10, 255}));

    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

}  // namespace
