/*
 * Turns monitor and pointer readings into logical-pixel positions, and builds, moves, shows and
 * hides the pill window with them. The geometry functions near the top hold no state and feed both
 * the page's commands and the cursor watcher, so the two agree on where the pill belongs. The
 * watcher loops on its own thread: it reads a scene on the main thread, hands it to
 * PillCursorWatcher::tick, which posts moves and emits events, then waits as long as the watcher's
 * count of unchanged ticks suggests. Windows are looked up by label at the moment of use, since
 * one may have gone between posting work and running it.
 */
#include "surfaces/pill.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "api/service.h"
#include "config/settings.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "logging.h"
#include "platform/window_system.h"
#include "util/clock.h"
#include "util/detached_thread.h"
#include "util/thread_entry.h"

namespace vesk_lib::lib {
namespace {

using vesk::platform::LogicalPosition;
using vesk::platform::LogicalSize;
using vesk::platform::Monitor;
using vesk::shell::AppHandle;

constexpr std::string_view k_pill_log_target = "vesk_lib";
constexpr std::string_view k_pill_build_error = "could not build the window {}";
constexpr std::string_view k_position_unreadable = "the window's position cannot be read";
constexpr std::string_view k_size_unreadable = "the window's size cannot be read";

// Returns a pointer into the caller's vector, so it holds only while that vector lives and is not
// changed. Null when no monitor is marked primary.
const Monitor* primary_of(const std::vector<Monitor>& monitors) {
    auto it = std::ranges::find_if(monitors, [](const Monitor& m) { return m.primary; });
    return it == monitors.end() ? nullptr : &*it;
}

// An optional name the way the log has always shown it.
std::string debug_name(const std::string& name) {
    return name.empty() ? std::string("None") : fmt::format("Some(\"{}\")", name);
}
std::string debug_index(std::optional<std::size_t> index) {
    return index ? fmt::format("Some({})", *index) : std::string("None");
}

// The length two intervals share, zero when they are apart. For 820 to 1100 against 0 to 960 it is
// min(1100, 960) - max(820, 0) = 140.
double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

// The monitor with the largest part of the rectangle; for an empty
// rectangle, the one holding its corner.
std::optional<Monitor> monitor_holding(const std::vector<Monitor>& monitors, LogicalPosition at, LogicalSize size) {
    // An empty rectangle covers no area on any monitor, so the comparison below could never choose
    // one for it.
    if (size.width <= 0 || size.height <= 0) {
        auto index = monitor_index_at(monitors, at);
        if (!index) return std::nullopt;
        return monitors[*index];
    }
    const Monitor* best = nullptr;
    double best_area = 0;
    for (const auto& m : monitors) {
        const LogicalRect r = logical_rect(m);
        const double area = overlap(at.x, at.x + size.width, r.left, r.right()) *
                            overlap(at.y, at.y + size.height, r.top, r.bottom());
        // The strict comparison keeps the first of equal monitors, and with best_area starting at
        // zero it leaves best null when the rectangle touches none.
        if (area > best_area) {
            best_area = area;
            best = &m;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

// Answers fn() computed on the main thread; none when `stop` is asked for
// before it answers. The reply outlives an abandoned wait.
template <class T, class F>
std::optional<T> ask_main_thread(const AppHandle& app, std::stop_token stop, F fn) {
    // Posting and then waiting would deadlock here, as the main thread would be waiting for work
    // only it can run.
    if (app.on_main_thread()) return fn();
    struct Reply {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<T> value;
    };
    auto reply = std::make_shared<Reply>();
    // The posted closure shares ownership of the reply, because a stop request can end the wait
    // below while the closure is still queued.
    app.run_on_main([reply, fn = std::move(fn)]() mutable {
        // Computed before the lock is taken, so the mutex covers only handing the value over and
        // not the window queries.
        T value = fn();
        {
            std::lock_guard lock(reply->mutex);
            reply->value = std::move(value);
        }
        reply->cv.notify_all();
    });
    std::unique_lock lock(reply->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // With a default stop token, which can never be stopped, only the answer ends the wait.
    reply->cv.wait(lock, stop, [&] { return reply->value.has_value(); });
    // Still empty if the stop came first. An answer that arrived together with the stop is
    // returned all the same.
    return std::move(reply->value);
}

}  // namespace

LogicalRect logical_rect(const Monitor& m) {
    // The origin is divided along with the size. A 3840x2160 monitor at (3840, 0) with scale 2
    // becomes 1920x1080 at (1920, 0). The scale must not be zero.
    return {m.x / m.scale, m.y / m.scale, m.width / m.scale, m.height / m.scale};
}

std::optional<std::size_t> monitor_index_at(const std::vector<Monitor>& monitors, LogicalPosition point) {
    // List order matters: monitors with different scales are each divided by their own, so their
    // logical rectangles can overlap, and then the earlier one wins.
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (logical_rect(monitors[i]).contains(point)) return i;
    return std::nullopt;
}

LogicalPosition pill_position_on(const Monitor& monitor) {
    // On a 1920x1080 monitor at the origin with scale 1 this gives x = 960 - 140 = 820 and y =
    // 1080 - 116 = 964.
    const LogicalRect r = logical_rect(monitor);
    return {r.centre_x() - k_pill_width / 2, r.bottom() - k_pill_top_above_bottom};
}

LogicalPosition lang_pill_position_beside(LogicalPosition pill, double width) {
    // The gap separates the language pill's right edge from the pill's left edge: for a pill at x
    // 820 and a width of 38 the result is 820 - 38 - 8 = 774. Both share the same top.
    return {pill.x - width - k_lang_pill_gap, pill.y};
}

std::optional<CursorAndMonitors> cursor_logical_and_monitors(std::optional<std::pair<std::int32_t, std::int32_t>> physical,
                                                             std::vector<Monitor> monitors) {
    if (!physical) return std::nullopt;
    const Monitor* primary = primary_of(monitors);
    // Required even if another monitor would match the pointer, because monitor_under_cursor
    // relies on a result always having a primary monitor to fall back on.
    if (!primary) return std::nullopt;
    const double px = physical->first, py = physical->second;
    // The desktop scaled the pointer by the monitor under it; the monitor
    // whose own scale brings the pointer back inside it is that monitor.
    // With one scale everywhere this is the same as the primary's scale.
    double scale = primary->scale;
    // Take a monitor 3840 wide at x 0 with scale 2 (logical 0 to 1920), and one 1920 wide at x
    // 3840 with scale 1. A pointer at x 4000 gives 2000 by the first scale, outside that monitor,
    // and 4000 by the second, inside it, so scale 1 is chosen if the height fits too.
    for (const auto& m : monitors) {
        if (logical_rect(m).contains({px / m.scale, py / m.scale})) {
            scale = m.scale;
            break;
        }
    }
    return CursorAndMonitors{{px / scale, py / scale}, scale, std::move(monitors)};
}

std::optional<CursorAndMonitors> cursor_logical_and_monitors(const AppHandle& app) {
    return cursor_logical_and_monitors(app.cursor_position(), app.monitors());
}

std::optional<Monitor> monitor_under_cursor(const AppHandle& app) {
    auto found = cursor_logical_and_monitors(app);
    if (!found) return std::nullopt;
    if (auto index = monitor_index_at(found->monitors, found->cursor)) return found->monitors[*index];
    // The dereference cannot meet null: cursor_logical_and_monitors gives a result only when the
    // list has a primary monitor.
    return *primary_of(found->monitors);
}

std::optional<Monitor> window_monitor(const AppHandle& app, const std::string& label) {
    auto window = app.window(label);
    if (!window) return std::nullopt;
    const auto at = window->position();
    if (!at) return std::nullopt;
    // An unreadable size does not fail the lookup. A default one stands in, and if that has no
    // width or height, monitor_holding goes by the window's corner.
    return monitor_holding(app.monitors(), *at, window->size().value_or(LogicalSize{}));
}

void create_recording_pill(const AppHandle& app) {
    const auto monitor = monitor_under_cursor(app);
    if (!monitor) {
        log::warn(k_pill_log_target, "{}", k_no_monitor_for_pill_log);
        return;
    }
    const LogicalPosition at = pill_position_on(*monitor);
    const bool onboarded =
        app.state<AppState>().with_db([](db::Connection& conn) { return config::load_app_config(conn).onboarding_completed; });

    vesk::platform::WindowOptions options;
    // The label is how the other functions find this window again, so it has to be the same
    // constant they look up.
    options.label = k_recording_overlay_label;
    options.url = k_overlay_url;
    options.title = k_overlay_title;
    options.size = {k_pill_width, k_pill_height};
    options.position = at;
    options.resizable = false;
    options.transparent = true;
    options.decorations = false;
    options.shadow = false;
    options.always_on_top = true;
    options.skip_taskbar = true;
    // The pill must never take the keyboard from the program the user dictates into.
    options.focused = false;
    options.focusable = false;
    options.file_drop = false;
    // The window is built even when hidden, because set_pill_visible can only show a window that
    // already exists.
    options.visible = onboarded;
    // Its page is small and the main window's is idle while the user
    // dictates, so one web process serves them and every panel: each
    // process of its own would cost tens of megabytes.
    options.shared_web_process = true;
    // It redraws its meter 30 times a second while a take records.
    options.plain_on_software_screen = true;
    if (!app.create_window(options)) {
        log::error(k_pill_log_target, k_pill_build_failed_log,
                   fmt::format(k_pill_build_error, k_recording_overlay_label));
        return;
    }
    log::info(k_pill_log_target, k_pill_created_log, at.x, at.y, k_pill_width, k_pill_height);
}

double overlay_logical_width(const AppHandle& app) {
    auto pill = app.window(k_recording_overlay_label);
    if (!pill) return k_pill_default_width;
    const auto size = pill->size();
    return size ? size->width : k_pill_default_width;
}

double lang_pill_width() {
    const bool translating = api::translate_pair_slot().with([](const api::TranslatePair& p) { return p.has_value(); });
    return translating ? k_lang_pill_width_translating : k_lang_pill_width_plain;
}

std::optional<LogicalPosition> overlay_monitor_geometry(const AppHandle& app) {
    const auto monitor = window_monitor(app, k_recording_overlay_label);
    if (!monitor) return std::nullopt;
    const LogicalRect r = logical_rect(*monitor);
    // The same place lang_pill_position_beside gives, but worked out from the pill window's actual
    // width. On a 1920x1080 monitor at scale 1, with a 280 wide pill and no translation pair, x is
    // 960 - 140 - 38 - 8 = 774.
    return LogicalPosition{r.centre_x() - overlay_logical_width(app) / 2 - lang_pill_width() - k_lang_pill_gap,
                           r.bottom() - k_pill_top_above_bottom};
}

void hide_lang_pill(const AppHandle& app) {
    if (auto lang = app.window(k_lang_pill_label)) lang->hide();
}

Result<LogicalPosition> get_overlay_anchor(const AppHandle& app) {
    auto pill = app.window(k_recording_overlay_label);
    if (!pill) return fail(std::string(k_no_overlay_window));
    const auto at = pill->position();
    if (!at) return fail(fmt::format(k_outer_position_failed, k_position_unreadable));
    const auto size = pill->size();
    if (!size) return fail(fmt::format(k_outer_size_failed, k_size_unreadable));
    const auto monitors = app.monitors();
    // The centre decides, not the corner, so a pill lying across two monitors is anchored on the
    // one that holds its middle.
    const LogicalPosition centre{at->x + size->width / 2, at->y + size->height / 2};
    const Monitor* monitor = nullptr;
    if (auto index = monitor_index_at(monitors, centre))
        monitor = &monitors[*index];
    else
        monitor = primary_of(monitors);
    if (!monitor) return fail(std::string(k_no_monitor_containing_overlay));
    const LogicalRect r = logical_rect(*monitor);
    // This is a point on the pill's bottom edge, not its top left corner: (960, 1014) on a
    // 1920x1080 monitor at scale 1, where the pill spans 964 to 1014.
    const LogicalPosition anchor{r.centre_x(), r.bottom() - k_pill_bottom_gap};
    log::info(k_pill_log_target, k_anchor_log, anchor.x, anchor.y);
    return anchor;
}

Status set_overlay_compact(const AppHandle& app, bool compact) {
    const double target_width = compact ? k_pill_compact_width : k_pill_width;
    // Checked apart from the monitor lookup, which also gives none for a missing window, so that
    // the caller can tell the two failures apart.
    if (!app.has_window(k_recording_overlay_label)) return fail(std::string(k_no_recording_overlay_window));
    const auto monitor = window_monitor(app, k_recording_overlay_label);
    if (!monitor) return fail(std::string(k_no_current_monitor));
    const LogicalRect r = logical_rect(*monitor);
    const double centre = r.centre_x();
    log::info(k_pill_log_target, k_compact_log, target_width, monitor->x, monitor->y, monitor->width,
              monitor->height, monitor->scale, r.width, centre - target_width / 2, centre, centre);
    const LogicalPosition pill{centre - k_pill_width / 2, r.bottom() - k_pill_top_above_bottom};
    // The position is captured by value and the windows are looked up again inside, as the post
    // may run after this function has returned. Success therefore means the move was posted, not
    // that it has happened.
    app.run_on_main([app, pill] {
        if (auto w = app.window(k_recording_overlay_label)) w->set_position(pill);
        auto lang = app.window(k_lang_pill_label);
        if (lang && lang->is_visible()) lang->set_position(lang_pill_position_beside(pill, lang_pill_width()));
    });
    return {};
}

void overlay_repaint(const AppHandle& app) {
    if (!app.has_window(k_recording_overlay_label)) return;
    app.run_on_main([app] {
        if (auto w = app.window(k_recording_overlay_label)) w->set_size({k_pill_width, k_pill_repaint_height});
    });
    // The delay runs on another thread because the command itself is on the main thread, where
    // sleeping would hold up the window work it has just asked for. When calls overlap, each one's
    // taller size is followed by its own restore, so the pill still ends at its normal height.
    threads::spawn_detached(
        [app] {
            clock::sleep_for(k_pill_repaint_delay);
            app.run_on_main([app] {
                if (auto w = app.window(k_recording_overlay_label)) w->set_size({k_pill_width, k_pill_height});
            });
        },
        // Without the thread the pill keeps the taller size until the next nudge puts it back.
        [](const std::system_error&) {});
}

void set_pill_visible(const AppHandle& app, bool visible) {
    auto pill = app.window(k_recording_overlay_label);
    if (!pill) return;
    if (visible)
        pill->show();
    else
        pill->hide();
}

void register_pill_commands() {
    using vesk::shell::Answer;
    register_command("get_overlay_anchor", [](CommandCall& call) {
        auto anchor = get_overlay_anchor(call.app());
        if (!anchor) return Answer::error(anchor.error());
        return Answer::ok(vesk::shell::Json::array({anchor->x, anchor->y}));
    });
    register_command("set_overlay_compact", [](CommandCall& call) {
        auto done = set_overlay_compact(call.app(), call.boolean("compact"));
        return done ? Answer::ok(nullptr) : Answer::error(done.error());
    });
    register_command("overlay_repaint", [](CommandCall& call) {
        overlay_repaint(call.app());
        return Answer::ok(nullptr);
    });
    register_command("set_pill_visible", [](CommandCall& call) {
        set_pill_visible(call.app(), call.boolean("visible"));
        return Answer::ok(nullptr);
    });
    register_command("show_pill_meter", [](CommandCall& call) {
        // Only the pill's own page knows where its meter's row lies.
        if (call.window_label() != k_recording_overlay_label)
            return Answer::error(std::string(k_pill_meter_not_pill));
        if (!call.app().has_window(k_recording_overlay_label))
            return Answer::error(std::string(k_no_recording_overlay_window));
        const auto& place = call.json("place");
        if (!place) return Answer::error(std::string(k_pill_meter_no_place));
        auto parsed = pill_meter_place(*place);
        if (!parsed) return Answer::error(parsed.error());
        // Reached only after the caller, the window and the place have been checked, so a refused
        // call leaves the meter's state as it was.
        call.app().state<AppState>().pill_meter.show(*parsed);
        log::info(k_pill_log_target, k_pill_meter_shown_log, parsed->origin.x, parsed->origin.y, parsed->row_height);
        return Answer::ok(nullptr);
    });
    register_command("hide_pill_meter", [](CommandCall& call) {
        hide_pill_meter(call.app(), call.app().state<AppState>());
        return Answer::ok(nullptr);
    });
}

void hide_pill_meter(const AppHandle& app, AppState& state) {
    // Makes repeated calls harmless, and keeps a hide without a shown meter from touching the
    // window.
    if (!state.pill_meter.shown()) return;
    state.pill_meter.hide();
    vesk::shell::Window(app.core(), k_recording_overlay_label).set_level_meter(std::nullopt);
}

void draw_pill_meter(const AppHandle& app, std::optional<vesk::platform::LevelMeter> meter) {
    // No window lookup: that would wait on the main thread at every level,
    // and a window that is gone draws nothing anyway.
    vesk::shell::Window(app.core(), k_recording_overlay_label).set_level_meter(std::move(meter));
}

// ---- the cursor watcher ----

std::optional<PillScene> read_pill_scene(const AppHandle& app, std::stop_token stop) {
    // The handle is captured by copy, since a stop request may let the caller return before this
    // runs. Reading everything in one visit costs a single wait and gives tick a scene whose parts
    // belong together.
    return ask_main_thread<PillScene>(app, std::move(stop), [app] {
        PillScene scene;
        scene.cursor = app.cursor_position();
        scene.monitors = app.monitors();
        if (auto pill = app.window(k_recording_overlay_label)) {
            scene.pill_exists = true;
            // Stays empty when the size cannot be read, and tick then assumes the default width.
            scene.pill_size = pill->size();
        }
        scene.lang_pill_exists = app.has_window(k_lang_pill_label);
        return scene;
    });
}

void PillCursorWatcher::re_anchor(const Monitor& monitor, std::size_t index, bool lang_pill_exists) {
    const LogicalPosition pill = pill_position_on(monitor);
    std::optional<std::pair<LogicalSize, LogicalPosition>> lang;
    // Worked out here, so that the translation pair's lock is taken on the calling thread and not
    // inside the posted work.
    if (lang_pill_exists) {
        const double width = lang_pill_width();
        lang.emplace(LogicalSize{width, k_lang_pill_height}, lang_pill_position_beside(pill, width));
    }
    // Captures a copy of the handle and not the watcher itself, which may be destroyed before the
    // main thread gets to this.
    m_app.run_on_main([app = m_app, pill, lang] {
        if (auto w = app.window(k_recording_overlay_label)) w->set_position(pill);
        if (!lang) return;
        if (auto l = app.window(k_lang_pill_label)) {
            // Size and position go together: the position was derived from this width, and with
            // another width the right edge would miss the gap beside the pill.
            l->set_size(lang->first);
            l->set_position(lang->second);
        }
    });
    log::info(k_pill_log_target, k_watch_moved_log, index, debug_name(monitor.name), pill.x, pill.y);
}

std::chrono::milliseconds PillCursorWatcher::period() const {
    // Tested first because an idle count also passes the settle test below. Counts 0 to 9 give 100
    // ms, 10 to 19 give one second, and 20 or more give four seconds.
    if (m_unchanged_ticks >= k_pill_watch_idle_ticks) return k_pill_watch_idle_period;
    return m_unchanged_ticks >= k_pill_watch_settle_ticks ? k_pill_watch_rest_period : k_pill_watch_period;
}

void PillCursorWatcher::tick(const PillScene& scene) {
    // Compared before the new scene is stored. The first tick has nothing to compare with and
    // counts as a change; afterwards a difference in the pointer, a monitor, the pill's size or
    // either window's existence brings back the fast period.
    if (m_last_scene && *m_last_scene == scene)
        ++m_unchanged_ticks;
    else
        m_unchanged_ticks = 0;
    m_last_scene = scene;
    const std::int64_t now = clock::monotonic_ms();
    // The first tick only starts the log clock, so the first periodic line comes no sooner than 5
    // s later.
    if (!m_last_log_ms) m_last_log_ms = now;
    const bool periodic = now - *m_last_log_ms >= k_pill_watch_log_every_ms;
    if (periodic) m_last_log_ms = now;
    const auto found = cursor_logical_and_monitors(scene.cursor, scene.monitors);
    // Leaves the remembered monitor and the near and over states alone, so an unreadable pointer
    // emits no events.
    if (!found) {
        if (periodic) log::warn(k_pill_log_target, "{}", k_watch_failed_log);
        return;
    }
    const LogicalPosition cursor = found->cursor;
    const auto index = monitor_index_at(found->monitors, cursor);
    // On the first tick nothing is remembered, so a pointer on a monitor re-anchors the pill at
    // once. A pointer on no monitor keeps the old memory, and coming back to the same monitor
    // moves nothing.
    if (index && index != m_monitor) {
        // Remembered even without the pill, so it is not re-anchored later
        // until the pointer reaches yet another monitor.
        m_monitor = index;
        if (scene.pill_exists) re_anchor(found->monitors[*index], *index, scene.lang_pill_exists);
    }
    if (!scene.pill_exists) return;

    bool over = false;
    bool near = false;
    // With the pointer on no monitor both flags stay false, so a pill that was near or over gets
    // its far and away events.
    if (index) {
        const LogicalRect r = logical_rect(found->monitors[*index]);
        const double width = scene.pill_size ? scene.pill_size->width : k_pill_default_width;
        // Taken from the monitor and not from the window, because the move posted by re_anchor may
        // not have run yet. On a 1920x1080 monitor at scale 1 with a 280 wide pill, over means x
        // from 820 up to but not including 1100, and y from 964 up to but not including 1014.
        const double left = r.centre_x() - width / 2;
        const double top = r.bottom() - k_pill_top_above_bottom;
        over = left <= cursor.x && cursor.x < left + width && top <= cursor.y && cursor.y < top + k_pill_height;
        const double dx = cursor.x - r.centre_x();
        const double dy = cursor.y - (r.bottom() - k_pill_centre_above_bottom);
        // Squares are compared to avoid a root. With the pill's centre at (960, 989), a pointer at
        // (960, 700) gives 289 squared = 83521, within 102400 and so near; at (960, 660) it gives
        // 108241 and is not.
        near = dx * dx + dy * dy <= k_pill_near_radius_squared;
    }
    // Handled before the over state, so a pointer that jumps straight onto the pill sends near
    // first and then over.
    if (near != m_near) {
        const char* event = near ? k_event_cursor_near_pill : k_event_cursor_far_from_pill;
        log::info(k_pill_log_target, k_watch_event_log, event);
        m_app.emit(event, nullptr);
        m_near = near;
    }
    if (over != m_over) {
        const char* event = over ? k_event_cursor_over_pill : k_event_cursor_away_from_pill;
        log::info(k_pill_log_target, k_watch_event_log, event);
        m_app.emit(event, nullptr);
        m_over = over;
        // try_state lets the watcher run without a managed AppState; only this mirror is then
        // skipped.
        if (auto state = m_app.try_state<AppState>()) state->cursor_over_pill.store(over);
    }
    if (periodic)
        log::debug(k_pill_log_target, k_watch_periodic_log, cursor.x, cursor.y, debug_index(index), over);
}

void watch_pill_cursor(const AppHandle& app, std::stop_token stop) {
    PillCursorWatcher watcher(app);
    const auto windows = vesk::platform::window_system();
    // Null without a window system or without a pointer watch. The loop then keeps to timed ticks,
    // at the idle period once nothing changes.
    const auto pointer = windows ? windows->watch_pointer() : nullptr;
    std::int64_t next_tick = clock::monotonic_ms();
    while (!stop.stop_requested()) {
        // Movements until now show in the scene read next; a wait below
        // ends only at a later one.
        if (pointer) pointer->forget();
        auto scene = read_pill_scene(app, stop);
        // An empty scene means that a stop was asked for while waiting for the main thread.
        if (!scene) break;
        watcher.tick(*scene);
        if (pointer && watcher.idle()) {
            // False also covers the time limit running out, which should lead to another tick, so
            // the stop token is asked before leaving.
            if (!pointer->wait_for_motion(k_pill_watch_idle_limit, stop) && stop.stop_requested()) break;
            // Restarts the schedule after a wait of unknown length. With the old due time, the
            // tick after this one would count as late and follow without a pause.
            next_tick = clock::monotonic_ms();
            continue;
        }
        // Counted from the previous due time, not from now, so a tick's own duration does not
        // stretch the period. If one due at 1000 ends at 1030 and the period is 100, the sleep
        // below lasts 70 ms.
        next_tick += watcher.period().count();
        const std::int64_t now = clock::monotonic_ms();
        if (next_tick <= now) {
            // Running late: drop the ticks that fell due and tick now.
            next_tick = now;
            continue;
        }
        if (!clock::sleep_unless_stopped(std::chrono::milliseconds(next_tick - now), stop)) break;
    }
}

std::jthread start_pill_cursor_watcher(AppHandle app) {
    // The handle moves into the thread's closure, so the watcher does not depend on the caller's
    // copy. The stop token is the one the jthread passes to its entry function.
    return std::jthread(
        threads::guarded_entry([app = std::move(app)](std::stop_token stop) { watch_pill_cursor(app, stop); }));
}

}  // namespace vesk_lib::lib
