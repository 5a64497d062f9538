#pragma once
// The pill's level meter drawn by the desktop over the pill's page. On a
// screen without a graphics processor every frame the web engine paints
// costs both of its processes; the page lays out the meter's row there,
// leaves it empty and hands its place over ("show_pill_meter"). From then
// on the recording watchdog hands each level to the desktop as bar heights
// instead of to the page as "audio-level" events, and the page draws
// nothing while the meter moves. The heights are the page's own meter's:
// the same ring of smoothed levels, the same breathing while it is silent.
//
// Threading: PillMeter is safe from any thread (one lock per call).

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/desktop.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::size_t k_pill_meter_bars = 11;
inline constexpr double k_pill_meter_min_px = 3;
inline constexpr double k_pill_meter_max_px = 16;
// Below this every bar would sit at its minimum, so the meter breathes instead of lying flat.
inline constexpr double k_pill_meter_silence = 0.003;
inline constexpr double k_pill_meter_keep = 0.55;
inline constexpr double k_pill_meter_take = 0.45;
inline constexpr double k_pill_meter_breath_period_ms = 1200;
// Heights move in 1/64 px steps, the web engine's layout unit: a smaller
// change would move no pixel, and a level that holds still then stops
// drawing at all.
inline constexpr double k_pill_meter_step = 64;

// The smoothed levels the bars show, oldest first.
class LevelRing {
public:
    // Shifts the ring left by one; the new last value smooths the previous last towards `level`.
    void push(double level);
    void clear() { m_ring.fill(0); }
    // The bars' heights in page pixels, oldest first, at `now_ms` on the monotonic clock.
    std::vector<double> heights(std::int64_t now_ms) const;

private:
    std::array<double, k_pill_meter_bars> m_ring{};
};

// Where the page laid out the meter's row and how its bars look: the
// meter the desktop draws, without heights.
using PillMeterPlace = vesk::platform::LevelMeter;

// The place as the page sends it: {"x", "y", "height", "barWidth", "gap",
// "radius", "color": [r, g, b, a]}, lengths in page pixels, r, g and b
// 0..255, a 0..1. An error names what does not fit a pill.
Result<PillMeterPlace> pill_meter_place(const Json& place);

class PillMeter {
public:
    void show(const PillMeterPlace& place);
    void hide();
    bool shown() const;
    // A take starts: the ring empties, as the page's does.
    void start_take();
    // One level of the take at `now_ms`: the meter to draw when it is shown
    // and a bar moved since the last one handed out.
    std::optional<vesk::platform::LevelMeter> level(double level, std::int64_t now_ms);

private:
    mutable std::mutex m_mutex;
    LevelRing m_ring;
    std::optional<PillMeterPlace> m_place;
    std::optional<vesk::platform::LevelMeter> m_drawn;
};

}  // namespace vesk_lib::lib
