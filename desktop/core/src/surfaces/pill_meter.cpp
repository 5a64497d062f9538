/*
 * Turns dictation levels into the bar heights of a small meter and decides when there is something
 * new to draw. A place sent as JSON is checked and converted first, then kept by the meter until
 * it is hidden. Incoming levels pass through a smoothing ring, become heights, and are compared
 * with the meter last handed out. The place, the ring and that last meter share one mutex, so
 * showing, hiding and feeding levels may interleave.
 */
#include "surfaces/pill_meter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace vesk_lib::lib {
namespace {

// Rounds to the nearest step: 3.01 becomes 193/64, which is 3.015625.
double to_step(double h) { return std::round(h * k_pill_meter_step) / k_pill_meter_step; }

// A finite number in [low, high], else none.
std::optional<double> number_in(const Json& place, const char* key, double low, double high) {
    // A missing key, a value of another type and a number out of range all end as none, so the
    // caller cannot tell them apart.
    const auto it = place.find(key);
    if (it == place.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < low || v > high) return std::nullopt;
    return v;
}

}  // namespace

void LevelRing::push(double level) {
    // From an empty ring, two pushes of 1.0 give 0.45 and then 0.45 * 0.55 + 0.45 = 0.6975.
    const double last = m_ring.back();
    std::shift_left(m_ring.begin(), m_ring.end(), 1);
    m_ring.back() = last * k_pill_meter_keep + level * k_pill_meter_take;
}

std::vector<double> LevelRing::heights(std::int64_t now_ms) const {
    std::vector<double> out(m_ring.size());
    // A single value at or above the threshold takes the whole row out of breathing, so the bars
    // never mix the two modes.
    const bool silent = std::all_of(m_ring.begin(), m_ring.end(), [](double v) { return v < k_pill_meter_silence; });
    for (std::size_t k = 0; k < m_ring.size(); ++k) {
        if (silent) {
            // One period adds a full turn, and the 0.5 radian offset per bar makes the breathing
            // run along the row as a wave.
            const double phase =
                static_cast<double>(now_ms) / k_pill_meter_breath_period_ms * 2 * std::numbers::pi + k * 0.5;
            // The sine is mapped to 0..1 first, so breathing bars stay between 4 and 7 pixels.
            out[k] = to_step(4 + (std::sin(phase) * 0.5 + 0.5) * 3);
        } else {
            // The square root lifts quiet levels: 0.01 gives 3 + 0.1 * 50 = 8 pixels, and about
            // 0.068 already reaches the 16 pixel cap.
            const double h = k_pill_meter_min_px + std::sqrt(std::max(0.0, m_ring[k])) * 50;
            out[k] = to_step(std::clamp(h, k_pill_meter_min_px, k_pill_meter_max_px));
        }
    }
    return out;
}

Result<PillMeterPlace> pill_meter_place(const Json& place) {
    if (!place.is_object()) return fail(std::string("the meter's place is no object"));
    PillMeterPlace out;
    // A pill is a few hundred pixels wide; anything far outside is no place a page laid out.
    const auto x = number_in(place, "x", -10000, 10000), y = number_in(place, "y", -10000, 10000);
    const auto height = number_in(place, "height", 1, 200), bar_width = number_in(place, "barWidth", 0.5, 50);
    const auto gap = number_in(place, "gap", 0, 50), radius = number_in(place, "radius", 0, 50);
    if (!x || !y) return fail(std::string("the meter's place needs x and y"));
    if (!height || !bar_width || !gap || !radius) return fail(std::string("the meter's bars do not fit a pill"));
    const auto color = place.find("color");
    if (color == place.end() || !color->is_array() || color->size() != 4)
        return fail(std::string("the meter's color is no [r, g, b, a]"));
    std::array<double, 4> rgba{};
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& c = (*color)[i];
        // Red, green and blue are divided by 255 and alpha by 1, so all four leave here in 0..1; a
        // red of 51 becomes 0.2.
        const double high = i < 3 ? 255 : 1;
        // The type test has to come first, because reading a non-number as a double throws.
        if (!c.is_number() || !std::isfinite(c.get<double>()) || c.get<double>() < 0 || c.get<double>() > high)
            return fail(std::string("the meter's color is no [r, g, b, a]"));
        rgba[i] = c.get<double>() / high;
    }
    out.origin = {*x, *y};
    out.row_height = *height;
    out.bar_width = *bar_width;
    out.gap = *gap;
    out.radius = *radius;
    out.red = rgba[0];
    out.green = rgba[1];
    out.blue = rgba[2];
    out.alpha = rgba[3];
    return out;
}

void PillMeter::show(const PillMeterPlace& place) {
    std::lock_guard lock(m_mutex);
    // Showing the same place again keeps the last drawn meter, so unchanged bars are not handed
    // out a second time.
    if (m_place != place) m_drawn.reset();
    m_place = place;
}

void PillMeter::hide() {
    std::lock_guard lock(m_mutex);
    m_place.reset();
    m_drawn.reset();
}

bool PillMeter::shown() const {
    std::lock_guard lock(m_mutex);
    return m_place.has_value();
}

void PillMeter::start_take() {
    std::lock_guard lock(m_mutex);
    // Only the levels go; the place and the last drawn meter stay, so a shown meter remains shown
    // across takes.
    m_ring.clear();
}

std::optional<vesk::platform::LevelMeter> PillMeter::level(double level, std::int64_t now_ms) {
    std::lock_guard lock(m_mutex);
    // The level is stored before the place is checked, so a meter shown in the middle of a take
    // starts with the recent levels.
    m_ring.push(level);
    if (!m_place) return std::nullopt;
    vesk::platform::LevelMeter meter = *m_place;
    meter.heights = m_ring.heights(now_ms);
    // This works because the heights are already rounded to steps; unrounded ones would differ on
    // tiny changes.
    if (m_drawn == meter) return std::nullopt;
    m_drawn = meter;
    return meter;
}

}  // namespace vesk_lib::lib
