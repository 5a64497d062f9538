#pragma once
// A level meter drawn by the window itself over its page: where each bar
// falls on the window's pixels, the part of the window a change of the
// meter repaints, and the painting. Plain cairo, no display: safe from any
// thread.

#include <cairo.h>

#include <optional>
#include <vector>

#include "platform/desktop.h"

namespace vesk::platform {

// The bars in window coordinates, their edges on whole device pixels as the
// web engine places a box's background, so a bar drawn here covers the
// pixels the page's own bar of the same height would.
std::vector<cairo_rectangle_t> level_meter_bars(const LevelMeter& meter, int scale);

// The window area that must be drawn again when the meter changes from
// `before` to `after`: the bars that moved, old place and new, widened to
// whole window pixels; empty when nothing moved.
cairo_rectangle_int_t level_meter_change(const std::optional<LevelMeter>& before,
                                         const std::optional<LevelMeter>& after, int scale);

void paint_level_meter(cairo_t* cr, const LevelMeter& meter, int scale);

}  // namespace vesk::platform
