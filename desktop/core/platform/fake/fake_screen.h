#pragma once
// A screen for tests: a small known picture to begin with, which the test
// may replace, or an error the next captures answer instead. It counts the
// captures.
//
// Threading: every member is safe from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/screen.h"

namespace vesk::platform {

class FakeScreen final : public ScreenCapture {
public:
    // 4 × 2 pixels: red, green, blue, white over black, grey, a half-clear
    // yellow and a clear pixel, so a mixed-up channel or row shows.
    static RgbaImage known_picture();

    FakeScreen();
    std::expected<RgbaImage, std::string> capture_screen() override;

    void set_picture(RgbaImage picture);
    // Until cleared (none), every capture answers this error.
    void fail_with(std::optional<std::string> error);
    std::uint32_t captures() const;

private:
    mutable std::mutex m_mutex;
    RgbaImage m_picture;
    std::optional<std::string> m_error;
    std::uint32_t m_captures = 0;
};

}  // namespace vesk::platform
