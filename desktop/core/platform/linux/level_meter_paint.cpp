/*
 * Draws a row of level bars with cairo and works out which part of the window a change of the
 * meter touches. Both jobs take their rectangles from the same geometry function, so at the same
 * scale the repainted area and the painted bars agree. A change is gathered as a region of old and
 * new bars and answered as its bounding box. Nothing is kept between calls; the caller passes in
 * the previous meter.
 */
#include "platform/linux/level_meter_paint.h"

#include <algorithm>
#include <cmath>

namespace vesk::platform {
namespace {

// Rounds to the nearest step of 1/scale: at scale 2, 10.3 becomes 21/2 = 10.5.
double snap(double v, int scale) { return std::round(v * scale) / scale; }

// The same bars but for their heights.
bool same_look(LevelMeter a, LevelMeter b) {
    // Both meters are copies, so the caller's heights stay as they are; the vectors keep their
    // lengths, so a different bar count still shows.
    a.heights.assign(a.heights.size(), 0);
    b.heights.assign(b.heights.size(), 0);
    return a == b;
}

// Adds a bar's rectangle, widened to whole window pixels.
void add(cairo_region_t* area, const cairo_rectangle_t& r) {
    // Rounding outward would turn an empty bar at y 10.5 into a full pixel row, so empty ones are
    // dropped first.
    if (r.width <= 0 || r.height <= 0) return;
    const int left = static_cast<int>(std::floor(r.x)), top = static_cast<int>(std::floor(r.y));
    const cairo_rectangle_int_t pixels{left, top, static_cast<int>(std::ceil(r.x + r.width)) - left,
                                       static_cast<int>(std::ceil(r.y + r.height)) - top};
    cairo_region_union_rectangle(area, &pixels);
}

bool same_rect(const cairo_rectangle_t& a, const cairo_rectangle_t& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

std::vector<cairo_rectangle_t> level_meter_bars(const LevelMeter& meter, int scale) {
    scale = std::max(1, scale);
    std::vector<cairo_rectangle_t> out;
    out.reserve(meter.heights.size());
    const double middle = meter.origin.y + meter.row_height / 2;
    for (std::size_t k = 0; k < meter.heights.size(); ++k) {
        const double height = std::clamp(meter.heights[k], 0.0, meter.row_height);
        const double left = meter.origin.x + static_cast<double>(k) * (meter.bar_width + meter.gap);
        // Both edges are rounded on their own, so widths may differ by a pixel: with width 2.5,
        // gap 1 and scale 1, the first bar spans 0 to 3 and the second 4 to 6.
        const double x1 = snap(left, scale), x2 = snap(left + meter.bar_width, scale);
        const double y1 = snap(middle - height / 2, scale), y2 = snap(middle + height / 2, scale);
        out.push_back({x1, y1, std::max(0.0, x2 - x1), std::max(0.0, y2 - y1)});
    }
    return out;
}

cairo_rectangle_int_t level_meter_change(const std::optional<LevelMeter>& before,
                                         const std::optional<LevelMeter>& after, int scale) {
    const auto old_bars = before ? level_meter_bars(*before, scale) : std::vector<cairo_rectangle_t>{};
    const auto new_bars = after ? level_meter_bars(*after, scale) : std::vector<cairo_rectangle_t>{};
    cairo_region_t* area = cairo_region_create();
    if (before && after && same_look(*before, *after)) {
        // One index serves both lists because same_look() has established equal bar counts.
        for (std::size_t k = 0; k < new_bars.size(); ++k) {
            if (same_rect(old_bars[k], new_bars[k])) continue;
            add(area, old_bars[k]);
            add(area, new_bars[k]);
        }
    } else {
        for (const auto& r : old_bars) add(area, r);
        for (const auto& r : new_bars) add(area, r);
    }
    cairo_rectangle_int_t extents{0, 0, 0, 0};
    if (!cairo_region_is_empty(area)) cairo_region_get_extents(area, &extents);
    cairo_region_destroy(area);
    return extents;
}

void paint_level_meter(cairo_t* cr, const LevelMeter& meter, int scale) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, meter.red, meter.green, meter.blue, meter.alpha);
    for (const auto& r : level_meter_bars(meter, scale)) {
        if (r.width <= 0 || r.height <= 0) continue;
        // Half the shorter side is the most a corner can take: a 4 by 10 bar with radius 6 gets 2,
        // which makes its ends half circles.
        const double radius = std::clamp(meter.radius, 0.0, std::min(r.width, r.height) / 2);
        if (radius <= 0) {
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
            continue;
        }
        const double right = r.x + r.width, bottom = r.y + r.height;
        // Without a new sub-path, cairo would join the previous bar to this arc with a line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, right - radius, r.y + radius, radius, -M_PI / 2, 0);
        cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
        cairo_arc(cr, r.x + radius, bottom - radius, radius, M_PI / 2, M_PI);
        cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    }
    // One fill paints the bars gathered above and clears the path, which cairo_restore() would not
    // do.
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace vesk::platform
