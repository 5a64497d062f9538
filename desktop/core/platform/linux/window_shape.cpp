/*
 * Turns the alpha of drawn pixels into a cairo region and folds what a draw changed into the shape
 * kept so far.
 */
#include "platform/linux/window_shape.h"

#include <cstdint>

namespace vesk::platform {

// Null pixels give an empty region, not null. The caller owns the result.
cairo_region_t* opaque_runs(const unsigned char* pixels, std::size_t stride, const cairo_rectangle_int_t& area) {
    cairo_region_t* out = cairo_region_create();
    for (int y = 0; pixels && y < area.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < area.width;) {
            if (static_cast<int>(row[x] >> 24) < k_drawn_alpha) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < area.width && static_cast<int>(row[x] >> 24) >= k_drawn_alpha) ++x;
            // With area.x 5 and drawn pixels 2 to 4, x stops at 5 and the run starts at 7 with
            // width 3.
            const cairo_rectangle_int_t run{area.x + start, area.y + y, x - start, 1};
            cairo_region_union_rectangle(out, &run);
        }
    }
    return out;
}

cairo_region_t* shape_after_draw(const cairo_region_t* shape, const cairo_region_t* painted,
                                 const cairo_region_t* opaque_in_extents) {
    cairo_region_t* shown = cairo_region_copy(opaque_in_extents);
    // Clipped before the union, so pixels outside the painted part cannot enter the shape.
    cairo_region_intersect(shown, painted);
    cairo_region_t* out = cairo_region_copy(shape);
    cairo_region_subtract(out, painted);
    cairo_region_union(out, shown);
    cairo_region_destroy(shown);
    return out;
}

}  // namespace vesk::platform
