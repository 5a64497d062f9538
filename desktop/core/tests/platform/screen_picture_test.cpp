// The pieces of a screenshot that need no display: X pixel values of any
// true-colour layout read as 8-bit RGB, and the PNG encoder, whose output
// decodes to the very pixels it was given.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

#include "platform/fake/fake_screen.h"
#include "platform/linux/png_image.h"
#include "platform/linux/x11_screen.h"

namespace vesk::platform {
namespace {

TEST(PixelMasks, EveryTrueColourLayoutReadsAsEightBitRgb) {
    using Rgb = std::array<std::uint8_t, 3>;
    struct Case {
        const char* layout;
        PixelMasks masks;
        std::uint64_t pixel;
        Rgb rgb;
    };
    // Each channel is scaled so that its full value reads as 255. In the mixed 565 pixel, red is
    // 16 of 31 and 16 * 255 / 31 = 131.6 reads as 132; green is 32 of 63, 129.5, and reads as 130;
    // blue is 1 of 31 and reads as 8. With 10 bits, 512 of 1023 reads as 128 and 4 as 1. Bits
    // outside the masks, such as the 0xab on top, are ignored, and a channel with mask 0 reads as
    // 0.
    const Case cases[] = {
        {"24-bit, red high", {0xff0000, 0x00ff00, 0x0000ff}, 0x123456, {0x12, 0x34, 0x56}},
        {"24-bit, blue high", {0x0000ff, 0x00ff00, 0xff0000}, 0x123456, {0x56, 0x34, 0x12}},
        {"32-bit with bits above the colour", {0xff0000, 0x00ff00, 0x0000ff}, 0xab102030, {0x10, 0x20, 0x30}},
        {"16-bit 565, full", {0xf800, 0x07e0, 0x001f}, 0xffff, {255, 255, 255}},
        {"16-bit 565, mixed", {0xf800, 0x07e0, 0x001f}, (0x10u << 11) | (0x20u << 5) | 0x01, {132, 130, 8}},
        {"15-bit 555", {0x7c00, 0x03e0, 0x001f}, 0x7c00, {255, 0, 0}},
        {"30-bit 10-10-10", {0x3ff00000, 0x000ffc00, 0x000003ff}, (0x3ffull << 20) | (0x200u << 10) | 0x004,
         {255, 128, 1}},
        {"no green mask", {0xff0000, 0, 0x0000ff}, 0xffffff, {255, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        EXPECT_EQ(rgb_of_pixel(c.pixel, c.masks), c.rgb);
    }
}

TEST(PngEncoder, WhatItWritesDecodesToTheSamePixels) {
    const auto encoder = make_png_encoder();
    const auto decoder = make_png_decoder();
    // Taller than wide, so swapped sides would show. The middle pixel has alpha 0 but colour 6, 5,
    // 4, which must survive: premultiplying, or blanking clear pixels, would fail here.
    RgbaImage tall{.width = 1, .height = 3, .rgba = {9, 8, 7, 255, 6, 5, 4, 0, 3, 2, 1, 77}};
    for (const RgbaImage& picture : {FakeScreen::known_picture(), tall}) {
        SCOPED_TRACE(std::to_string(picture.width) + "x" + std::to_string(picture.height));
        auto png = encoder->encode_png(picture);
        ASSERT_TRUE(png) << png.error();
        EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
        auto decoded = decoder->decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
        ASSERT_TRUE(decoded) << decoded.error().detail;
        EXPECT_EQ(*decoded, picture);
    }
}

TEST(PngEncoder, RefusesPicturesWhosePixelsDoNotFitTheirSize) {
    const auto encoder = make_png_encoder();
    // The buffer must hold exactly width * height * 4 bytes: 2x1 needs 8 and gets 4, 1x1 needs 4
    // and gets 5. The 0x0 picture matches its empty buffer and is still refused.
    const RgbaImage refused[] = {
        {.width = 0, .height = 0, .rgba = {}},
        {.width = 2, .height = 1, .rgba = {1, 2, 3, 4}},
        {.width = 1, .height = 1, .rgba = {1, 2, 3, 4, 5}},
    };
    for (const auto& picture : refused) {
        SCOPED_TRACE(std::to_string(picture.width) + "x" + std::to_string(picture.height));
        auto png = encoder->encode_png(picture);
        ASSERT_FALSE(png);
        EXPECT_NE(png.error().find("as PNG"), std::string::npos) << png.error();
    }
}

}  // namespace
}  // namespace vesk::platform
