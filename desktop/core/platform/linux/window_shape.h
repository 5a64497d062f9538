#pragma once
// The shape of a transparent window on a screen without a compositing
// manager: the pixels it draws, kept as a region in window pixels and
// brought up to date after every draw from the part that draw painted.
// Plain cairo regions, no display: safe from any thread.

#include <cairo.h>

#include <cstddef>

namespace vesk::platform {

// A pixel this opaque or more is part of what the window shows. Low, so
// that the pill's faint compact look stays on screen.
inline constexpr int k_drawn_alpha = 16;

// The runs of pixels at least k_drawn_alpha opaque in rows of 32-bit pixels
// whose top byte is the alpha, as a region in window pixels; `area` says
// where the rows sit in the window.
cairo_region_t* opaque_runs(const unsigned char* pixels, std::size_t stride, const cairo_rectangle_int_t& area);

// The shape after a draw that painted `painted`, given the opaque pixels
// read back over that part's bounding box: the old shape outside the
// painted part, what was read inside it. What was read in the bounding
// box but outside `painted` was not drawn by this frame and says nothing.
cairo_region_t* shape_after_draw(const cairo_region_t* shape, const cairo_region_t* painted,
                                 const cairo_region_t* opaque_in_extents);

}  // namespace vesk::platform
