#pragma once
// The recording pill ("recording-overlay"), the small always-on-top window at
// the bottom centre of a monitor that shows the dictation state, and the
// language pill ("lang-pill") that belongs just to its left: where they go,
// showing and hiding them, the repaint nudge, the anchor the pill view asks
// for, and the cursor watcher that moves both to the monitor under the
// pointer and tells the pill view when the pointer comes near or over it.
//
// Geometry is in logical pixels, as windows take it. The desktop reports
// monitors in physical pixels with a scale factor; a monitor's logical
// rectangle is its physical one divided by its own scale. The pointer comes
// in physical pixels scaled by the monitor under it, so it is turned back by
// that monitor's scale (the primary monitor's when it lies on none).
//
// Nothing builds the language pill; every operation on it looks it up and
// does nothing when it is absent, but its place is still computed because
// the translation menu opens above it.
//
// Threading: the commands run on the main thread. The other functions are
// safe from any thread: window changes are posted to the main thread, and
// window queries from another thread wait for it (never call them while the
// main thread waits for the caller). The watcher runs on a thread of its own
// and only posts window changes. lang_pill_width takes the translation
// pair's lock for one read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::lib {

struct AppState;

inline constexpr const char* k_recording_overlay_label = "recording-overlay";
inline constexpr const char* k_lang_pill_label = "lang-pill";
// The pill has a document of its own, with only its screen and style sheet.
inline constexpr const char* k_overlay_url = "pill.html";
inline constexpr const char* k_overlay_title = "Vesk Overlay";

inline constexpr const char* k_event_cursor_near_pill = "cursor-near-pill";
inline constexpr const char* k_event_cursor_far_from_pill = "cursor-far-from-pill";
inline constexpr const char* k_event_cursor_over_pill = "cursor-over-pill";
inline constexpr const char* k_event_cursor_away_from_pill = "cursor-away-from-pill";

inline constexpr double k_pill_width = 280;
inline constexpr double k_pill_height = 50;
// Two pixels taller for a moment makes the pill's web view draw again.
inline constexpr double k_pill_repaint_height = 52;
inline constexpr std::chrono::milliseconds k_pill_repaint_delay{24};
// The pill's bottom edge sits this far above the monitor's bottom edge.
inline constexpr double k_pill_bottom_gap = 66;
inline constexpr double k_pill_top_above_bottom = k_pill_bottom_gap + k_pill_height;
inline constexpr double k_pill_centre_above_bottom = k_pill_bottom_gap + k_pill_height / 2;
// Only logged: the compact look is drawn by the view inside the unchanged window.
inline constexpr double k_pill_compact_width = 50;
// Assumed when the pill window is missing or its size cannot be read.
inline constexpr double k_pill_default_width = 280;

inline constexpr double k_lang_pill_width_translating = 64;
inline constexpr double k_lang_pill_width_plain = 38;
inline constexpr double k_lang_pill_height = 50;
inline constexpr double k_lang_pill_gap = 8;

// The pointer is near the pill within 320 pixels of its centre.
inline constexpr double k_pill_near_radius_squared = 320.0 * 320.0;
inline constexpr std::chrono::milliseconds k_pill_watch_period{100};
// Once the scene has stayed the same for this many ticks (a second), the
// watcher looks only once a second until it changes: a pointer at rest
// changes neither the monitor nor near and over, and the first movement
// is seen within that second.
inline constexpr std::uint32_t k_pill_watch_settle_ticks = 10;
inline constexpr std::chrono::milliseconds k_pill_watch_rest_period{1000};
// After this many resting ticks more (ten seconds) nobody is moving the
// pointer: a program idle in the tray all day looks every few seconds only.
inline constexpr std::uint32_t k_pill_watch_idle_ticks = k_pill_watch_settle_ticks + 10;
inline constexpr std::chrono::milliseconds k_pill_watch_idle_period{4000};
// Where the desktop announces the pointer's movements, the idle watcher
// sleeps until the pointer moves instead, and looks this often only for
// what no movement announces: a pointer a program warped, the pill's own
// size, monitors that change without the screen.
inline constexpr std::chrono::milliseconds k_pill_watch_idle_limit{30000};
// Every 5 s the watcher logs where the pointer is, or that it cannot be read.
inline constexpr std::int64_t k_pill_watch_log_every_ms = 5000;

inline constexpr std::string_view k_no_overlay_window = "no overlay window";
inline constexpr std::string_view k_no_recording_overlay_window = "no recording-overlay window";
inline constexpr std::string_view k_no_current_monitor = "no current monitor";
inline constexpr std::string_view k_no_monitor_containing_overlay = "no monitor containing overlay";
inline constexpr std::string_view k_outer_position_failed = "outer_position failed: {}";
inline constexpr std::string_view k_outer_size_failed = "outer_size failed: {}";

inline constexpr std::string_view k_no_monitor_for_pill_log = "[setup] no primary monitor — overlay window skipped";
inline constexpr std::string_view k_pill_build_failed_log = "[setup] failed to create overlay window: {}";
inline constexpr std::string_view k_pill_created_log = "[setup] recording overlay window created at ({:.0f}, {:.0f}) size {}x{}";
inline constexpr std::string_view k_anchor_log = "[cmd] get_overlay_anchor → ({:.0f}, {:.0f})";
inline constexpr std::string_view k_compact_log =
    "[pill-compact] requested target_w={} mp=({},{}) ms=({}x{}) scale={} mlw={:.0f} → x={:.0f} window_center={:.0f} "
    "monitor_center={:.0f}";
inline constexpr std::string_view k_watch_failed_log = "[poll] cursor_logical_and_monitors failed";
inline constexpr std::string_view k_watch_moved_log = "[poll] cursor moved to monitor #{} ({}) → overlay → ({:.0f}, {:.0f})";
inline constexpr std::string_view k_watch_event_log = "[poll] {}";
inline constexpr std::string_view k_watch_periodic_log = "[poll] cursor_logical=({:.0f}, {:.0f}) monitor_ix={} over_pill={}";

// A monitor's rectangle in logical pixels; left and top edges belong to it,
// right and bottom edges do not.
struct LogicalRect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
    double centre_x() const { return left + width / 2; }
    bool contains(vesk::platform::LogicalPosition p) const {
        return left <= p.x && p.x < right() && top <= p.y && p.y < bottom();
    }
    bool operator==(const LogicalRect&) const = default;
};

LogicalRect logical_rect(const vesk::platform::Monitor& monitor);

// The first monitor, in list order, whose logical rectangle holds the point.
std::optional<std::size_t> monitor_index_at(const std::vector<vesk::platform::Monitor>& monitors,
                                            vesk::platform::LogicalPosition point);

// Where the pill goes on a monitor: centred, its bottom edge 66 above the
// monitor's bottom edge.
vesk::platform::LogicalPosition pill_position_on(const vesk::platform::Monitor& monitor);
// The language pill's place left of a pill at `pill`, for a language pill `width` wide.
vesk::platform::LogicalPosition lang_pill_position_beside(vesk::platform::LogicalPosition pill, double width);

// The pointer in logical pixels, the scale it was turned back with, and the
// monitors as the desktop lists them.
struct CursorAndMonitors {
    vesk::platform::LogicalPosition cursor;
    double scale = 1.0;
    std::vector<vesk::platform::Monitor> monitors;
};

// None without a pointer position or without a primary monitor.
std::optional<CursorAndMonitors> cursor_logical_and_monitors(
    std::optional<std::pair<std::int32_t, std::int32_t>> physical_cursor, std::vector<vesk::platform::Monitor> monitors);
std::optional<CursorAndMonitors> cursor_logical_and_monitors(const vesk::shell::AppHandle& app);

// The monitor under the pointer, else the primary monitor; none when the
// pointer or the monitors cannot be read or there is no primary monitor.
std::optional<vesk::platform::Monitor> monitor_under_cursor(const vesk::shell::AppHandle& app);

// The monitor that holds a window: the one that has the largest part of it
// (the first of equals); none when the window lies on no monitor or its
// position cannot be read.
std::optional<vesk::platform::Monitor> window_monitor(const vesk::shell::AppHandle& app, const std::string& label);

// Builds the pill on the monitor under the pointer, hidden until onboarding
// has been completed (read from AppState's config.db, which must be
// managed). Without a monitor it logs a warning and builds nothing; a
// window that cannot be built is logged as an error. Never fails the caller.
void create_recording_pill(const vesk::shell::AppHandle& app);

// The pill window's width; 280 when the window is missing or its size unreadable.
double overlay_logical_width(const vesk::shell::AppHandle& app);
// The language pill's width: 64 while a translation pair is set, 38 otherwise.
double lang_pill_width();
// Where the language pill belongs beside the pill, on the monitor that holds
// the pill; none without the pill window or its monitor. The translation
// menu is anchored on it.
std::optional<vesk::platform::LogicalPosition> overlay_monitor_geometry(const vesk::shell::AppHandle& app);
// Hides the language pill when it exists.
void hide_lang_pill(const vesk::shell::AppHandle& app);

// ---- command bodies ----

// The bottom centre of the monitor holding the pill's centre (else the
// primary monitor), 66 above its bottom edge: [x, y].
Result<vesk::platform::LogicalPosition> get_overlay_anchor(const vesk::shell::AppHandle& app);
// Puts the pill (and a visible language pill) back at the bottom centre of
// its monitor; `compact` only changes the logged width.
Status set_overlay_compact(const vesk::shell::AppHandle& app, bool compact);
// Makes the pill two pixels taller and, 24 ms later, puts the size back.
void overlay_repaint(const vesk::shell::AppHandle& app);
void set_pill_visible(const vesk::shell::AppHandle& app, bool visible);

inline constexpr std::string_view k_pill_meter_not_pill = "only the pill's page hands its meter over";
inline constexpr std::string_view k_pill_meter_no_place = "the meter's place is missing";
inline constexpr std::string_view k_pill_meter_shown_log = "[pill] the desktop draws the meter at ({:.1f}, {:.1f}), {:.0f} px high";

// Takes the desktop's meter off the pill when it shows one; the page draws
// its own again.
void hide_pill_meter(const vesk::shell::AppHandle& app, AppState& state);
// Hands the pill's meter to the desktop, posted to the main thread.
void draw_pill_meter(const vesk::shell::AppHandle& app, std::optional<vesk::platform::LevelMeter> meter);

// Attaches get_overlay_anchor, set_overlay_compact, overlay_repaint,
// set_pill_visible, show_pill_meter ("place": the meter's row, see
// pill_meter_place) and hide_pill_meter.
void register_pill_commands();

// ---- the cursor watcher ----

// What one tick of the watcher reads of the desktop, in one visit to the main thread.
struct PillScene {
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor;  // physical
    std::vector<vesk::platform::Monitor> monitors;
    bool pill_exists = false;
    std::optional<vesk::platform::LogicalSize> pill_size;
    bool lang_pill_exists = false;
    bool operator==(const PillScene&) const = default;
};

// Reads the scene on the main thread; none when `stop` is asked for before
// the main thread answers.
std::optional<PillScene> read_pill_scene(const vesk::shell::AppHandle& app, std::stop_token stop = {});

// The watcher's memory between ticks. tick() takes the scene as read and
// acts on it: re-anchors both pills when the pointer has moved to another
// monitor, and emits the cursor events when the near or over state changes
// (edge-triggered), mirroring the over state into AppState when managed.
// period() is how long to wait before the next tick: the fast period while
// the scene changes, the rest period once it has stayed the same, the idle
// period once it has stayed so for long.
class PillCursorWatcher {
public:
    explicit PillCursorWatcher(vesk::shell::AppHandle app) : m_app(std::move(app)) {}
    void tick(const PillScene& scene);
    std::chrono::milliseconds period() const;
    // Whether the scene has stayed the same for long.
    bool idle() const { return m_unchanged_ticks >= k_pill_watch_idle_ticks; }

    std::optional<std::size_t> remembered_monitor() const { return m_monitor; }
    bool near() const { return m_near; }
    bool over() const { return m_over; }

private:
    void re_anchor(const vesk::platform::Monitor& monitor, std::size_t index, bool lang_pill_exists);

    vesk::shell::AppHandle m_app;
    std::optional<PillScene> m_last_scene;
    std::uint32_t m_unchanged_ticks = 0;
    std::optional<std::int64_t> m_last_log_ms;
    std::optional<std::size_t> m_monitor;
    bool m_over = false;
    bool m_near = false;
};

// Ticks at the watcher's period, the first at once, until `stop` is asked
// for. Waits go through the clock seam and end at the stop request; a tick
// that falls due while one runs late is dropped, as each tick reads the
// whole scene again. Once idle, with the window system's pointer watch, it
// ticks at the pointer's first movement or after k_pill_watch_idle_limit.
void watch_pill_cursor(const vesk::shell::AppHandle& app, std::stop_token stop);
// Runs watch_pill_cursor on a thread of its own; destroying the thread asks
// it to stop and waits for it (a manual clock must be advanced by
// clock::k_stop_poll_ms to wake it).
std::jthread start_pill_cursor_watcher(vesk::shell::AppHandle app);

}  // namespace vesk_lib::lib
