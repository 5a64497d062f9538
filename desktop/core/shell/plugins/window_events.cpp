/*
 * Answers the event and window operations that pages call. Each `invoke` reads its arguments
 * through the helpers below, acts on the app or the calling window, and answers through the call's
 * resolver. It returns false only for an operation it does not know, in which case it leaves the
 * resolver untouched; a rejected call still returns true.
 */
#include "shell/plugins/window_events.h"

#include <algorithm>

namespace vesk::shell::plugins {
namespace {

// Points into the call's own payload, so the result must not be kept beyond the call. Null means
// that there is no JSON object or no such key; a key holding JSON null still gives a pointer.
const Json* arg(const Invocation& call, const char* key) {
    const Json* args = call.payload.json();
    if (!args || !args->is_object()) return nullptr;
    auto it = args->find(key);
    return it == args->end() ? nullptr : &*it;
}

// A value of another kind counts as absent, while an empty string is returned as it is, so callers
// that need text must test for that.
std::optional<std::string> text_arg(const Invocation& call, const char* key) {
    const Json* v = arg(call, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Takes whole numbers as well as fractions; a number sent as text counts as absent.
std::optional<double> number_arg(const Invocation& call, const char* key) {
    const Json* v = arg(call, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

}  // namespace

bool EventPlugin::invoke(const AppHandle& app, const std::string& op, Invocation& call) {
    if (op != "emit" && op != "emit_to") return false;
    auto event = text_arg(call, "event");
    if (!event || event->empty()) {
        call.resolver.reject("invalid args for " + op + ": event is required");
        return true;
    }
    const Json* payload = arg(call, "payload");
    // Listeners get null when the page sends no payload.
    const Json value = payload ? *payload : Json(nullptr);
    if (op == "emit_to") {
        auto target = text_arg(call, "target");
        if (!target) {
            call.resolver.reject("invalid args for emit_to: target is required");
            return true;
        }
        app.emit_to(*target, *event, value);
    } else {
        app.emit(*event, value);
    }
    call.resolver.resolve(nullptr);
    return true;
}

// The window is looked up before the operation is examined, so a missing window is reported even
// for an unknown operation. Operations that change the window share the null answer at the end,
// whereas queries resolve and return in their own branch so that a call is not answered twice.
bool WindowPlugin::invoke(const AppHandle& app, const std::string& op, Invocation& call) {
    // A page works on its own window only.
    auto window = app.window(call.window_label);
    if (!window) {
        call.resolver.reject("window not found: " + call.window_label);
        return true;
    }
    if (op == "set_size") {
        auto w = number_arg(call, "width"), h = number_arg(call, "height");
        if (!w || !h || *w <= 0 || *h <= 0) {
            call.resolver.reject("invalid args for set_size: width and height must be positive numbers");
            return true;
        }
        window->set_size({*w, *h});
    } else if (op == "set_position") {
        auto x = number_arg(call, "x"), y = number_arg(call, "y");
        // Unlike a size, a position may be zero or negative.
        if (!x || !y) {
            call.resolver.reject("invalid args for set_position: x and y are required");
            return true;
        }
        window->set_position({*x, *y});
    } else if (op == "set_title") {
        auto title = text_arg(call, "title");
        if (!title) {
            call.resolver.reject("invalid args for set_title: title is required");
            return true;
        }
        window->set_title(*title);
    } else if (op == "hide") {
        window->hide();
    } else if (op == "start_dragging") {
        window->start_dragging();
    } else if (op == "center") {
        auto monitors = app.monitors();
        auto size = window->size();
        auto primary = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
        // When no monitor is marked primary, the first one listed stands in.
        if (primary == monitors.end() && !monitors.empty()) primary = monitors.begin();
        // With no monitor or no known window size the window stays where it is, and the call still
        // succeeds.
        if (primary != monitors.end() && size) {
            // Monitor bounds are divided by the scale to match the window's units, and a scale of
            // zero or less counts as 1. A 2560x1440 monitor at the origin with scale 2 becomes
            // 1280x720, so an 800x600 window goes to (240, 60).
            const double scale = primary->scale > 0 ? primary->scale : 1.0;
            const double mx = primary->x / scale, my = primary->y / scale;
            const double mw = primary->width / scale, mh = primary->height / scale;
            window->set_position({mx + (mw - size->width) / 2, my + (mh - size->height) / 2});
        }
    } else if (op == "inner_size" || op == "outer_size") {
        auto size = window->size();
        // Both names give the same size, and an unknown size is answered with null rather than an
        // error.
        call.resolver.resolve(size ? Json{{"width", size->width}, {"height", size->height}} : Json(nullptr));
        return true;
    } else if (op == "outer_position" || op == "inner_position") {
        auto pos = window->position();
        call.resolver.resolve(pos ? Json{{"x", pos->x}, {"y", pos->y}} : Json(nullptr));
        return true;
    } else if (op == "is_visible") {
        call.resolver.resolve(window->is_visible());
        return true;
    } else if (op == "is_minimized") {
        call.resolver.resolve(window->is_minimized());
        return true;
    } else if (op == "is_focused") {
        call.resolver.resolve(window->is_focused());
        return true;
    } else {
        return false;
    }
    call.resolver.resolve(nullptr);
    return true;
}

}  // namespace vesk::shell::plugins
