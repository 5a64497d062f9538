/*
 * Answers each capture with a copy of the stored picture, or with the error while one is set.
 */
#include "platform/fake/fake_screen.h"

#include <utility>

namespace vesk::platform {

RgbaImage FakeScreen::known_picture() {
    // Four bytes a pixel, row after row: 4 × 2 × 4 = 32 bytes.
    return {.width = 4,
            .height = 2,
            .rgba = {255, 0,   0,   255, 0,   255, 0,   255, 0,   0,   255, 255, 255, 255, 255, 255,
                     0,   0,   0,   255, 128, 128, 128, 255, 255, 255, 0,   128, 0,   0,   0,   0}};
}

FakeScreen::FakeScreen() : m_picture(known_picture()) {}

std::expected<RgbaImage, std::string> FakeScreen::capture_screen() {
    std::lock_guard lock(m_mutex);
    // Counted before the error check, so failed captures count too.
    ++m_captures;
    if (m_error) return std::unexpected(*m_error);
    return m_picture;
}

void FakeScreen::set_picture(RgbaImage picture) {
    std::lock_guard lock(m_mutex);
    m_picture = std::move(picture);
}

void FakeScreen::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

std::uint32_t FakeScreen::captures() const {
    std::lock_guard lock(m_mutex);
    return m_captures;
}

}  // namespace vesk::platform
