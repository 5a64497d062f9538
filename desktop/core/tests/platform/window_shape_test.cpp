// The shape of a transparent window on a screen without a compositing
// manager: the pixels read back after a draw, and the shape that draw
// leaves, over plain cairo regions and pixel rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/linux/window_shape.h"

namespace vesk::platform {
namespace {

cairo_region_t* region_of(std::initializer_list<cairo_rectangle_int_t> rects) {
    cairo_region_t* out = cairo_region_create();
    for (const auto& r : rects) cairo_region_union_rectangle(out, &r);
    return out;
}

bool same(const cairo_region_t* a, const cairo_region_t* b) { return cairo_region_equal(a, b) != 0; }

TEST(OpaqueRuns, PixelsAtTheThresholdOrAboveAreShown) {
    // One row of 6 pixels, placed at (10, 4) in the window.
    const std::vector<std::uint32_t> row{0x00000000, 0x0f123456, 0x10123456, 0xff000000, 0x0fffffff, 0x80ffffff};
    const cairo_rectangle_int_t area{10, 4, 6, 1};
    cairo_region_t* read = opaque_runs(reinterpret_cast<const unsigned char*>(row.data()), row.size() * 4, area);
    cairo_region_t* want = region_of({{12, 4, 2, 1}, {15, 4, 1, 1}});
    EXPECT_TRUE(same(read, want));
    cairo_region_destroy(read);
    cairo_region_destroy(want);
}

TEST(ShapeAfterDraw, OnlyThePaintedPartFollowsWhatWasRead) {
    // A window 100x40 whose shape is an opaque body at (20..80, 10..30).
    const cairo_rectangle_int_t body{20, 10, 60, 20};
    struct Case {
        const char* what;
        cairo_region_t* painted;
        cairo_region_t* read;  // opaque pixels read over the painted part's bounding box
        cairo_region_t* want;
    };
    Case cases[] = {
        // Two bars repainted at once: the read covers the box spanning both,
        // and between them the toolkit's buffer was never drawn.
        {"two parts apart, the gap between them left untouched", region_of({{30, 14, 4, 12}, {60, 14, 4, 12}}),
         region_of({{30, 14, 4, 12}, {60, 14, 4, 12}}), region_of({body})},
        {"a painted part that turned transparent leaves the shape", region_of({{70, 10, 10, 20}}), region_of({}),
         region_of({{20, 10, 50, 20}})},
        {"a painted part outside the body joins the shape", region_of({{85, 15, 5, 5}}), region_of({{85, 15, 5, 5}}),
         region_of({body, {85, 15, 5, 5}})},
        {"the whole window painted is what was read", region_of({{0, 0, 100, 40}}), region_of({{10, 10, 5, 5}}),
         region_of({{10, 10, 5, 5}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        cairo_region_t* shape = region_of({body});
        cairo_region_t* after = shape_after_draw(shape, c.painted, c.read);
        EXPECT_TRUE(same(after, c.want));
        cairo_region_destroy(after);
        cairo_region_destroy(shape);
        for (cairo_region_t* r : {c.painted, c.read, c.want}) cairo_region_destroy(r);
    }
}

}  // namespace
}  // namespace vesk::platform
