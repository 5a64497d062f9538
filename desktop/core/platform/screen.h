#pragma once
// One picture of the whole screen, as the feedback report's screenshot: the
// root window with every monitor on it, in 8-bit RGBA whatever the
// display's own pixel format.
//
// Implementations: platform/linux/x11_screen (Xlib) and platform/fake
// (a picture the test sets, or an error it sets).
//
// Threading: install_screen_capture() and screen_capture() are safe from
// any thread; capture_screen() may be called from any thread and blocks
// while the picture is read.

#include <expected>
#include <memory>
#include <string>

#include "platform/image.h"

namespace vesk::platform {

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The screen's pixels, or a sentence saying why there is no picture.
    virtual std::expected<RgbaImage, std::string> capture_screen() = 0;
};

// Answers the capture installed before, so a test can put it back.
std::shared_ptr<ScreenCapture> install_screen_capture(std::shared_ptr<ScreenCapture> capture);
// Null until one is installed.
std::shared_ptr<ScreenCapture> screen_capture();

}  // namespace vesk::platform
