#pragma once
// The screen capture on Xlib: the root window read with XGetImage through a
// connection of its own for each picture, so a capture on any thread shares
// nothing with the other X facilities.
//
// Usage:
//   vesk::platform::install_screen_capture(vesk::platform::make_x11_screen_capture());
//
// Threading: capture_screen() is safe from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/screen.h"

namespace vesk::platform {

// Where a true-colour pixel keeps its channels, as the X server states it.
struct PixelMasks {
    std::uint64_t red = 0;
    std::uint64_t green = 0;
    std::uint64_t blue = 0;
};

// One pixel value as 8-bit red, green and blue: each channel taken from its
// mask and widened or narrowed to 8 bits.
std::array<std::uint8_t, 3> rgb_of_pixel(std::uint64_t pixel, const PixelMasks& masks);

// An empty name: the display of $DISPLAY, opened at each capture.
std::shared_ptr<ScreenCapture> make_x11_screen_capture(const std::string& display_name = {});

}  // namespace vesk::platform
