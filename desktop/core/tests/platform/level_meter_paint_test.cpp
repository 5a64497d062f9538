// A level meter drawn by the window over its page: where its bars fall on
// the pixels, the part a change draws again, and the painting itself.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/linux/level_meter_paint.h"

namespace vesk::platform {
namespace {

// Builds a meter whose numbers the expectations below rest on: the row runs from y 17 to 33 with
// its middle at 25, and bars start every 4 units (width 2 and gap 2), so at 84.5, 88.5 and 92.5.
LevelMeter meter(std::vector<double> heights, double x = 84.5) {
    LevelMeter m;
    m.origin = {x, 17};
    m.row_height = 16;
    m.bar_width = 2;
    m.gap = 2;
    m.radius = 1;
    m.red = 1;
    m.heights = std::move(heights);
    return m;
}

// Cairo's rectangles are plain C structs without an equality of their own. Comparing the doubles
// exactly works here because the wanted edges are whole or half pixels, which a double holds
// without error.
bool operator==(const cairo_rectangle_t& a, const cairo_rectangle_t& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
bool operator==(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(LevelMeterBars, EdgesFallOnWholeDevicePixelsAroundTheRowsMiddle) {
    struct Case {
        double height;
        int scale;
        cairo_rectangle_t want;
    };
    // Edges are rounded in device pixels and given back in the meter's own units. At scale 2, x
    // 84.5 is device pixel 169 and stays, while at scale 1 it moves to 85. A negative height
    // collapses to an empty bar at the middle, 25.
    const Case cases[] = {
        {16, 1, {85, 17, 2, 16}},        // the whole row; x 84.5 rounds to 85, as the engine snaps it
        {6.359375, 1, {85, 22, 2, 6}},   // 21.82 .. 28.18
        {3, 1, {85, 24, 2, 3}},          // 23.5 .. 26.5, both ends round up
        {5, 2, {84.5, 22.5, 2, 5}},      // half pixels on a screen of scale 2
        {40, 1, {85, 17, 2, 16}},        // never beyond the row
        {-1, 1, {85, 25, 2, 0}},         // nothing drawn
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " at scale " << c.scale);
        const auto bars = level_meter_bars(meter({c.height, c.height}), c.scale);
        ASSERT_EQ(bars.size(), 2u);
        EXPECT_TRUE(bars[0] == c.want) << bars[0].x << " " << bars[0].y << " " << bars[0].width << " " << bars[0].height;
        EXPECT_EQ(bars[1].x, c.want.x + 4) << "the next bar, one width and one gap on";
    }
}

TEST(LevelMeterChange, OnlyTheBarsThatMovedAreDrawnAgain) {
    struct Case {
        const char* what;
        // An empty optional stands for a meter that is not on the screen, before or after the
        // change.
        std::optional<LevelMeter> before, after;
        cairo_rectangle_int_t want;
    };
    // The area encloses the old and new pixels of the bars that changed. With the outer two
    // growing from 4 to 10, it runs from 85 to 95 and takes in the still middle bar; its rows are
    // 25 - 5 to 25 + 5. A height of 4.1 gives 22.95 to 27.05, which rounds to the same 23 to 27 as
    // 4. The meter moved to x 90 joins 85..87 with 90..92, so 7 wide.
    const Case cases[] = {
        {"nothing moved", meter({16, 4, 4}), meter({16, 4, 4}), {0, 0, 0, 0}},
        {"a change below a pixel", meter({16, 4, 4}), meter({16, 4.1, 4}), {0, 0, 0, 0}},
        {"the middle bar grew", meter({16, 4, 4}), meter({16, 10, 4}), {89, 20, 2, 10}},
        {"two bars apart", meter({4, 4, 4}), meter({10, 4, 10}), {85, 20, 10, 10}},
        {"shown", std::nullopt, meter({16, 4, 4}), {85, 17, 10, 16}},
        {"taken away", meter({4, 4, 16}), std::nullopt, {85, 17, 10, 16}},
        {"moved along", meter({4}), meter({4}, 90), {85, 23, 7, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto area = level_meter_change(c.before, c.after, 1);
        EXPECT_TRUE(area == c.want) << area.x << " " << area.y << " " << area.width << " " << area.height;
    }
}

TEST(PaintLevelMeter, BarsInTheColourWithRoundedEndsAndNothingBetween) {
    // A new image surface starts fully transparent, so a pixel of 0 below means that nothing was
    // painted there.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 40);
    cairo_t* cr = cairo_create(surface);
    paint_level_meter(cr, meter({16, 6.359375}), 1);
    cairo_destroy(cr);
    // Cairo asks for a flush before the pixels are read directly, so that pending drawing has
    // reached them.
    cairo_surface_flush(surface);
    const auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The stride counts bytes, not pixels, and may exceed the width times 4. An ARGB32 pixel is
    // one native 32-bit word with alpha in its top byte.
    const auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4); };
    EXPECT_EQ(pixel(85, 25), 0xffff0000u) << "inside the first bar";
    // The first bar fills rows 17 to 32; a radius of 1 touches only the first and last of them, so
    // row 31 is fully covered.
    EXPECT_EQ(pixel(86, 31), 0xffff0000u) << "the row above its rounded end";
    EXPECT_EQ(pixel(86, 33), 0u) << "below the row";
    EXPECT_EQ(pixel(87, 25), 0u) << "the gap";
    EXPECT_EQ(pixel(85, 16), 0u) << "above the row";
    const std::uint32_t corner = pixel(85, 17) >> 24;
    EXPECT_GT(corner, 0u);
    EXPECT_LT(corner, 255u) << "a corner of the rounded end is partly covered";
    EXPECT_EQ(pixel(89, 24), 0xffff0000u) << "the second bar, 6 px high from row 22";
    EXPECT_EQ(pixel(89, 21), 0u);
    cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace vesk::platform
