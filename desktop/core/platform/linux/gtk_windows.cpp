// Windows and their web views: making and placing them, showing them with
// or without focus, the navigation rules the views apply, files dropped on
// them, and the monitors and pointer they are placed by.

#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "logging.h"
#include "platform/linux/gl_screen.h"
#include "platform/linux/gtk_desktop_internal.h"
#include "platform/linux/level_meter_paint.h"
#include "platform/linux/window_shape.h"

namespace vesk::platform {
namespace log = vesk_lib::log;

using namespace gtk_internal;

// ---- the rules ----

bool is_own_origin(std::string_view uri) { return uri.starts_with(k_app_origin); }

NavigationVerdict judge_navigation(std::string_view uri, NavigationIntent intent) {
    if (is_own_origin(uri)) return NavigationVerdict::Allow;
    // Empty documents carry nothing from elsewhere; frames of our own pages use them.
    if (uri == "about:blank" || uri == "about:srcdoc") return NavigationVerdict::Allow;
    if (intent != NavigationIntent::Outside) return NavigationVerdict::Refuse;
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        if (uri.size() > scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0)
            return NavigationVerdict::OpenExternal;
    }
    return NavigationVerdict::Refuse;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= uri_list.size()) {
        std::size_t end = uri_list.find('\n', start);
        if (end == std::string_view::npos) end = uri_list.size();
        std::string line(uri_list.substr(start, end - start));
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        line.erase(0, first);
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
        // Another machine's file is not a file here.
        if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0)) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

namespace {

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Whatever the view cannot show would become a download; nothing is downloaded.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Ctrl, Shift and the middle button ask a browser for another window or tab.
    const bool elsewhere = link && ((modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 ||
                                    webkit_navigation_action_get_mouse_button(action) == 2);
    const auto intent = new_window || elsewhere ? NavigationIntent::Outside : NavigationIntent::SameView;
    const std::string target = uri ? uri : "";
    switch (judge_navigation(target, intent)) {
        case NavigationVerdict::Allow:
            // A page never gets a second view, not even of its own origin.
            if (new_window)
                webkit_policy_decision_ignore(decision);
            else
                webkit_policy_decision_use(decision);
            return TRUE;
        case NavigationVerdict::OpenExternal: {
            webkit_policy_decision_ignore(decision);
            const std::string label = w->label;
            if (auto& cb = w->owner->events.on_external_link) cb(label, target);
            return TRUE;
        }
        case NavigationVerdict::Refuse:
            break;
    }
    log::info(k_log_target, "window {}: refused a navigation to {}", w->label, target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Microphone, camera, location and the like go through the core, never the page.
    webkit_permission_request_deny(request);
    return TRUE;
}

// ---- file drops ----

constexpr const char* k_uri_list_target = "text/uri-list";

bool offers_uri_list(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string(k_uri_list_target);
    for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
        if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
    return false;
}

using DragPhase = WebWindow::DragPhase;

void cancel_drag_leave(WebWindow* w) {
    if (w->drag_leave_source) g_source_remove(w->drag_leave_source);
    w->drag_leave_source = 0;
}

// Returning TRUE keeps the drag away from the page: files go to the core.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    if (!offers_uri_list(context)) return FALSE;
    auto* w = static_cast<WebWindow*>(data);
    cancel_drag_leave(w);
    w->drag_at = LogicalPosition{double(x), double(y)};
    if (w->file_drag == DragPhase::Idle) {
        w->file_drag = DragPhase::Asking;
        ++w->drag_peeks;
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(k_uri_list_target), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean report_drag_leave(gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->drag_leave_source = 0;
    const bool reported = w->file_drag == DragPhase::Inside;
    w->file_drag = DragPhase::Idle;
    const std::string label = w->label;
    if (reported)
        if (auto& cb = w->owner->events.on_file_drag_leave) cb(label);
    return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    if (!offers_uri_list(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    auto* w = static_cast<WebWindow*>(data);
    if (!w->drag_leave_source) w->drag_leave_source = g_idle_add(report_drag_leave, w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    if (!offers_uri_list(context)) return FALSE;
    auto* w = static_cast<WebWindow*>(data);
    cancel_drag_leave(w);
    w->drag_at = LogicalPosition{double(x), double(y)};
    w->awaiting_drop = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(k_uri_list_target), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const bool peek = w->drag_peeks > 0;
    if (!peek && !w->awaiting_drop) return;  // the page's own drag
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::vector<std::string> paths;
    if (bytes && length > 0)
        paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    const std::string label = w->label;
    const FileDrag drag{std::move(paths), w->drag_at};
    // Requests are answered in the order they were made, so the motion's come first.
    if (peek) {
        --w->drag_peeks;
        if (w->file_drag != DragPhase::Asking) return;  // left or dropped meanwhile
        w->file_drag = drag.paths.empty() ? DragPhase::Silent : DragPhase::Inside;
        if (!drag.paths.empty())
            if (auto& cb = w->owner->events.on_file_drag_enter) cb(label, drag);
        return;
    }
    w->awaiting_drop = false;
    w->file_drag = DragPhase::Idle;
    gtk_drag_finish(context, !drag.paths.empty(), FALSE, time);
    if (!drag.paths.empty())
        if (auto& cb = w->owner->events.on_files_dropped) cb(label, drag);
}

// ---- transparent windows without a compositing manager ----

// The same read straight from the X server with one GetImage, for a surface
// of the server's with alpha at one pixel per window pixel; null where it
// does not apply. Cairo's own read-back of such a surface waits on the
// server twice and makes and frees a shared memory segment every frame,
// which the pill's meter paid 30 times a second.
cairo_region_t* opaque_part_from_server(cairo_surface_t* painted, const cairo_rectangle_int_t& area) {
    if (cairo_surface_get_type(painted) != CAIRO_SURFACE_TYPE_XLIB || cairo_xlib_surface_get_depth(painted) != 32)
        return nullptr;
    double scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
    cairo_surface_get_device_scale(painted, &scale_x, &scale_y);
    if (scale_x != 1 || scale_y != 1) return nullptr;
    cairo_surface_get_device_offset(painted, &offset_x, &offset_y);
    Display* display = cairo_xlib_surface_get_display(painted);
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (!gdk) return nullptr;
    gdk_x11_display_error_trap_push(gdk);
    XImage* image = XGetImage(display, cairo_xlib_surface_get_drawable(painted),
                              area.x + static_cast<int>(offset_x), area.y + static_cast<int>(offset_y),
                              static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes,
                              ZPixmap);
    const bool failed = gdk_x11_display_error_trap_pop(gdk) != 0;
    if (failed || !image) {
        if (image) XDestroyImage(image);
        return nullptr;
    }
    cairo_region_t* out = nullptr;
    // The pixel's top byte is its alpha when the server hands it as a 32-bit
    // word in this machine's byte order.
    const bool native = image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
    if (image->bits_per_pixel == 32 && native && image->width == area.width && image->height == area.height)
        out = opaque_runs(reinterpret_cast<const unsigned char*>(image->data),
                          static_cast<std::size_t>(image->bytes_per_line), area);
    XDestroyImage(image);
    return out;
}

// The pixels of the area at least k_drawn_alpha opaque, as a region in
// window pixels.
cairo_region_t* opaque_part(cairo_surface_t* painted, const cairo_rectangle_int_t& area) {
    if (cairo_region_t* read = opaque_part_from_server(painted, area)) return read;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height);
    cairo_t* copy = cairo_create(image);
    cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(copy, painted, -area.x, -area.y);
    cairo_paint(copy);
    cairo_destroy(copy);
    cairo_surface_flush(image);
    cairo_region_t* out = opaque_runs(cairo_image_surface_get_data(image),
                                      static_cast<std::size_t>(cairo_image_surface_get_stride(image)), area);
    cairo_surface_destroy(image);
    return out;
}

// Sets the window's bounding shape on the X server; null takes it away.
// Straight to the server, not through the toolkit: the toolkit would clip
// its own drawing to the shape too, and a part outside it could never be
// drawn, and so never be shown, again.
void apply_shape(WebWindow* w, const cairo_region_t* shape) {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const ::Window xid = GDK_WINDOW_XID(gdk);
    if (!shape) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    const int scale = gdk_window_get_scale_factor(gdk);
    std::vector<XRectangle> rects(static_cast<std::size_t>(cairo_region_num_rectangles(shape)));
    for (std::size_t i = 0; i < rects.size(); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(shape, static_cast<int>(i), &r);
        rects[i] = XRectangle{static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                              static_cast<unsigned short>(r.width * scale),
                              static_cast<unsigned short>(r.height * scale)};
    }
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                            ShapeSet, Unsorted);
}

// The part of the window a draw paints, in window pixels: its clip's
// rectangles, or their bounding box where the clip is no list of them.
// Only these pixels hold the frame: the rest of the bounding box of a clip
// of several rectangles is left transparent in the toolkit's buffer.
cairo_region_t* painted_part(cairo_t* cr, const cairo_rectangle_int_t& whole) {
    cairo_region_t* painted = cairo_region_create();
    const auto add = [&](double x, double y, double width, double height) {
        const int left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
        const cairo_rectangle_int_t r{left, top, static_cast<int>(std::ceil(x + width)) - left,
                                      static_cast<int>(std::ceil(y + height)) - top};
        cairo_region_union_rectangle(painted, &r);
    };
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    if (list->status == CAIRO_STATUS_SUCCESS) {
        for (int i = 0; i < list->num_rectangles; ++i)
            add(list->rectangles[i].x, list->rectangles[i].y, list->rectangles[i].width, list->rectangles[i].height);
    } else {
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        add(x1, y1, x2 - x1, y2 - y1);
    }
    cairo_rectangle_list_destroy(list);
    cairo_region_intersect_rectangle(painted, &whole);
    return painted;
}

// After the window and its view have drawn: the part just painted is read
// back and the window's shape follows it there.
gboolean on_drawn(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->drawn) return FALSE;
    const cairo_rectangle_int_t whole{0, 0, gtk_widget_get_allocated_width(widget),
                                      gtk_widget_get_allocated_height(widget)};
    cairo_region_t* painted = painted_part(cr, whole);
    cairo_rectangle_int_t area;
    cairo_region_get_extents(painted, &area);
    if (area.width <= 0 || area.height <= 0) {
        cairo_region_destroy(painted);
        return FALSE;
    }

    cairo_surface_t* target = cairo_get_target(cr);
    cairo_surface_flush(target);
    // One read of the bounding box, which the painted rectangles cut down.
    cairo_region_t* shown = opaque_part(target, area);
    cairo_region_t* shape = shape_after_draw(w->drawn, painted, shown);
    cairo_region_destroy(shown);
    cairo_region_destroy(painted);
    if (!cairo_region_equal(shape, w->drawn)) {
        apply_shape(w, shape);
        std::swap(shape, w->drawn);
        // What this frame drew where the old shape cut it off never reached
        // the screen: the next frame draws it all under the new shape.
        gtk_widget_queue_draw(widget);
    }
    cairo_region_destroy(shape);
    return FALSE;
}

// ---- the level meter over the page ----

// After the view has drawn: the bars go on top, clipped to what this draw
// paints, before a transparent window's shape is read back from it.
gboolean on_meter_drawn(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (w->meter) paint_level_meter(cr, *w->meter, gtk_widget_get_scale_factor(widget));
    return FALSE;
}

void change_level_meter(WebWindow* w, const std::optional<LevelMeter>& meter) {
    if (w->meter == meter) return;
    const cairo_rectangle_int_t area = level_meter_change(w->meter, meter, gtk_widget_get_scale_factor(w->window));
    w->meter = meter;
    // Only the bars that moved are drawn again; the view gives the rest of
    // that area from what it drew last, without its web process.
    if (area.width > 0 && area.height > 0)
        gtk_widget_queue_draw_area(w->window, area.x, area.y, area.width, area.height);
}

// Clips the window to what it draws while the screen is not composited;
// the whole window again once it is.
void follow_compositing(WebWindow* w) {
    const bool clip = w->transparent && !gdk_screen_is_composited(gtk_widget_get_screen(w->window));
    if (clip == (w->drawn != nullptr)) return;
    if (clip) {
        // The whole window until it draws again: the next frame cuts it down.
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        const cairo_rectangle_int_t whole{0, 0, width, height};
        w->drawn = cairo_region_create_rectangle(&whole);
        gtk_widget_queue_draw(w->window);
    } else {
        cairo_region_destroy(w->drawn);
        w->drawn = nullptr;
        apply_shape(w, nullptr);
    }
}

void on_composited_changed(GdkScreen*, gpointer data) { follow_compositing(static_cast<WebWindow*>(data)); }

// ---- window signals ----

void release_window(WebWindow* w) {
    cancel_drag_leave(w);
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w->window), w);
    if (w->drawn) cairo_region_destroy(w->drawn);
    w->drawn = nullptr;
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_object_unref(w->content);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    State* s = w->owner;
    const std::string label = w->label;
    const bool keep = s->events.on_close_requested && s->events.on_close_requested(label);
    // The answer may have destroyed the window or replaced it under the same label.
    if (!keep && s->find(label) == w) gtk_widget_destroy(w->window);
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    State* s = w->owner;
    release_window(w);
    auto it = s->windows.find(w->label);
    if (it != s->windows.end() && it->second.get() == w) s->windows.erase(it);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WebWindow*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (w->restore_focus_on_map) {
        w->restore_focus_on_map = false;
        gtk_window_set_focus_on_map(GTK_WINDOW(widget), w->focusable);
    }
    return FALSE;
}

// Both answer FALSE: the page gets every press and release as before.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS)
        w->held_press = WebWindow::HeldPress{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (w->held_press && w->held_press->button == event->button) w->held_press.reset();
    return FALSE;
}

// The page that waited for the first showing starts loading now.
void on_first_show(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->page_on_show) return;
    const std::string uri = std::move(*w->page_on_show);
    w->page_on_show.reset();
    webkit_web_view_load_uri(w->view, uri.c_str());
}

// Maps the window without taking focus from whatever has it.
void show_quietly(WebWindow* w) {
    if (gtk_widget_get_visible(w->window)) return;
    if (w->hidden_at) gtk_window_move(GTK_WINDOW(w->window), w->hidden_at->first, w->hidden_at->second);
    w->hidden_at.reset();
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    w->restore_focus_on_map = true;
    gtk_widget_show(w->window);
}

guint32 server_time(WebWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // A request stamped "now" by the server passes the window manager's focus-stealing check.
    return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
}

void take_focus(WebWindow* w) {
    if (!w->focusable) return;
    w->hidden_at.reset();
    gtk_window_present_with_time(GTK_WINDOW(w->window), server_time(w));
}

int logical(double v) { return static_cast<int>(std::lround(v)); }

// A view already in the shared web process; a view made related to it joins
// that process. Any member will do: the process lives while one of them does.
WebKitWebView* shared_process_view(const State* s) {
    for (const auto& [label, w] : s->windows)
        if (w->shared_web_process) return w->view;
    return nullptr;
}

}  // namespace

namespace gtk_internal {

void clear_level_meter(WebWindow* w) { change_level_meter(w, std::nullopt); }

void destroy_windows(State* s) {
    while (!s->windows.empty()) {
        WebWindow* w = s->windows.begin()->second.get();
        gtk_widget_destroy(w->window);  // on_destroy forgets it
        if (!s->windows.empty() && s->windows.begin()->second.get() == w) {
            release_window(w);
            s->windows.erase(s->windows.begin());
        }
    }
}

}  // namespace gtk_internal

bool GtkDesktop::create_window(const WindowOptions& o) {
    State* s = m_state.get();
    if (o.label.empty() || s->windows.contains(o.label)) return false;
    auto owned = std::make_unique<WebWindow>();
    WebWindow* w = owned.get();
    w->owner = s;
    w->label = o.label;
    w->focusable = o.focusable;
    w->resizable = o.resizable;
    w->shared_web_process = o.shared_web_process;

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, std::max(1, logical(o.size.width)), std::max(1, logical(o.size.height)));
    gtk_window_set_resizable(win, o.resizable);
    // A window that cannot be resized keeps the size asked for, not the page's natural size.
    if (!o.resizable)
        gtk_widget_set_size_request(w->window, logical(o.size.width), logical(o.size.height));
    else if (o.min_size)
        gtk_widget_set_size_request(w->window, logical(o.min_size->width), logical(o.min_size->height));
    gtk_window_set_decorated(win, o.decorations);
    gtk_window_set_keep_above(win, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, o.skip_taskbar);
    gtk_window_set_accept_focus(win, o.focusable);
    gtk_window_set_focus_on_map(win, o.focusable);
    if (o.position) gtk_window_move(win, logical(o.position->x), logical(o.position->y));
    if (o.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
            gtk_widget_set_visual(w->window, rgba);
        gtk_widget_set_app_paintable(w->window, TRUE);
    }
    // `shadow` has nothing to switch here: the window manager draws the frame.

    install_transport(w);

    // No inspector; pages open nothing by themselves and read no local files.
    // (Browser plug-ins no longer exist in WebKitGTK, so there are none to switch off.)
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "allow-modal-dialogs", FALSE, nullptr);
    if (o.plain_on_software_screen && !gl_screen::screen_accelerated())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Without a related view WebKit starts a web process for this view alone.
    WebKitWebView* related = o.shared_web_process ? shared_process_view(s) : nullptr;
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->context, "user-content-manager",
                                           w->content, "settings", settings, "related-view", related, nullptr));
    g_object_unref(settings);
    if (o.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    connect_signals(w->view, w,
                    {{"decide-policy", G_CALLBACK(on_decide_policy)},
                     {"create", G_CALLBACK(on_create)},
                     {"permission-request", G_CALLBACK(on_permission_request)},
                     {"button-press-event", G_CALLBACK(on_button_press)},
                     {"button-release-event", G_CALLBACK(on_button_release)}});
    watch_documents(w);
    if (o.file_drop) {
        connect_signals(w->view, w,
                        {{"drag-motion", G_CALLBACK(on_drag_motion)},
                         {"drag-leave", G_CALLBACK(on_drag_leave)},
                         {"drag-drop", G_CALLBACK(on_drag_drop)},
                         {"drag-data-received", G_CALLBACK(on_drag_data_received)}});
    }
    connect_signals(w->window, w,
                    {{"delete-event", G_CALLBACK(on_delete)},
                     {"destroy", G_CALLBACK(on_destroy)},
                     {"window-state-event", G_CALLBACK(on_window_state)},
                     {"map-event", G_CALLBACK(on_map)}});
    // Before the shape's read-back, which must see the bars.
    g_signal_connect_after(w->window, "draw", G_CALLBACK(on_meter_drawn), w);
    if (o.transparent) {
        w->transparent = true;
        g_signal_connect_after(w->window, "draw", G_CALLBACK(on_drawn), w);
        g_signal_connect(gtk_widget_get_screen(w->window), "composited-changed", G_CALLBACK(on_composited_changed), w);
        follow_compositing(w);
    }

    // Realized at once so that the native id is known before the first showing.
    gtk_widget_realize(w->window);
    s->windows.emplace(o.label, std::move(owned));

    std::string path = o.url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    std::string uri = std::string(k_app_origin) + path;
    if (o.page_when_shown && !o.visible) {
        // Every way of showing the window passes through its "show" signal.
        w->page_on_show = std::move(uri);
        g_signal_connect(w->window, "show", G_CALLBACK(on_first_show), w);
    } else {
        webkit_web_view_load_uri(w->view, uri.c_str());
    }

    if (o.visible) {
        if (o.focused && o.focusable) {
            gtk_widget_show(w->window);
            take_focus(w);
        } else {
            show_quietly(w);
        }
    }
    return true;
}

bool GtkDesktop::has_window(const std::string& label) const { return m_state->find(label) != nullptr; }

std::vector<std::string> GtkDesktop::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [label, w] : m_state->windows) out.push_back(label);
    return out;
}

void GtkDesktop::destroy_window(const std::string& label) {
    if (auto* w = m_state->find(label)) gtk_widget_destroy(w->window);
}

void GtkDesktop::show(const std::string& label) {
    if (auto* w = m_state->find(label)) show_quietly(w);
}

void GtkDesktop::hide(const std::string& label) {
    auto* w = m_state->find(label);
    if (!w || !gtk_widget_get_visible(w->window)) return;
    // The window manager places a window anew when it is mapped again; it comes back where it was.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    w->hidden_at = std::make_pair(x, y);
    gtk_widget_hide(w->window);
}

void GtkDesktop::focus(const std::string& label) {
    if (auto* w = m_state->find(label)) take_focus(w);
}

void GtkDesktop::unminimize(const std::string& label) {
    if (auto* w = m_state->find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}

void GtkDesktop::minimize(const std::string& label) {
    if (auto* w = m_state->find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
}

bool GtkDesktop::is_visible(const std::string& label) const {
    auto* w = m_state->find(label);
    return w && gtk_widget_get_visible(w->window);
}

bool GtkDesktop::is_minimized(const std::string& label) const {
    auto* w = m_state->find(label);
    return w && w->minimized;
}

bool GtkDesktop::is_focused(const std::string& label) const {
    auto* w = m_state->find(label);
    return w && gtk_widget_get_visible(w->window) && gtk_window_is_active(GTK_WINDOW(w->window));
}

void GtkDesktop::set_position(const std::string& label, LogicalPosition p) {
    auto* w = m_state->find(label);
    if (!w) return;
    if (w->hidden_at) w->hidden_at = std::make_pair(logical(p.x), logical(p.y));
    gtk_window_move(GTK_WINDOW(w->window), logical(p.x), logical(p.y));
}

void GtkDesktop::set_size(const std::string& label, LogicalSize size) {
    auto* w = m_state->find(label);
    if (!w) return;
    const int width = std::max(1, logical(size.width)), height = std::max(1, logical(size.height));
    if (!w->resizable) gtk_widget_set_size_request(w->window, width, height);
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
}

std::optional<LogicalPosition> GtkDesktop::position(const std::string& label) const {
    auto* w = m_state->find(label);
    if (!w) return std::nullopt;
    if (w->hidden_at) return LogicalPosition{double(w->hidden_at->first), double(w->hidden_at->second)};
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    return LogicalPosition{double(x), double(y)};
}

std::optional<LogicalSize> GtkDesktop::size(const std::string& label) const {
    auto* w = m_state->find(label);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return LogicalSize{double(width), double(height)};
}

void GtkDesktop::set_title(const std::string& label, const std::string& title) {
    if (auto* w = m_state->find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
}

void GtkDesktop::set_always_on_top(const std::string& label, bool on) {
    if (auto* w = m_state->find(label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
}

void GtkDesktop::set_decorations(const std::string& label, bool on) {
    if (auto* w = m_state->find(label)) gtk_window_set_decorated(GTK_WINDOW(w->window), on);
}

void GtkDesktop::set_skip_taskbar(const std::string& label, bool on) {
    auto* w = m_state->find(label);
    if (!w) return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), on);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), on);
}

void GtkDesktop::set_ignore_cursor_events(const std::string& label, bool ignore) {
    auto* w = m_state->find(label);
    if (!w) return;
    // An empty input shape lets every pointer event fall through to what lies below.
    cairo_region_t* empty = ignore ? cairo_region_create() : nullptr;
    gtk_widget_input_shape_combine_region(w->window, empty);
    if (empty) cairo_region_destroy(empty);
}

void GtkDesktop::set_level_meter(const std::string& label, const std::optional<LevelMeter>& meter) {
    if (auto* w = m_state->find(label)) change_level_meter(w, meter);
}

void GtkDesktop::set_focusable(const std::string& label, bool focusable) {
    auto* w = m_state->find(label);
    if (!w) return;
    w->focusable = focusable;
    gtk_window_set_accept_focus(GTK_WINDOW(w->window), focusable);
    if (!w->restore_focus_on_map) gtk_window_set_focus_on_map(GTK_WINDOW(w->window), focusable);
}

void GtkDesktop::begin_move_drag(const std::string& label) {
    auto* w = m_state->find(label);
    if (!w || !w->held_press || !gtk_widget_get_visible(w->window)) return;
    const WebWindow::HeldPress press = *w->held_press;
    // The window manager takes the pointer; the release goes to it, not to us.
    w->held_press.reset();
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
}

std::uint64_t GtkDesktop::native_id(const std::string& label) const {
    auto* w = m_state->find(label);
    if (!w) return 0;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    return gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk)) : 0;
}

std::vector<Monitor> GtkDesktop::monitors() const {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    bool any_primary = false;
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        Monitor mon;
        const char* model = gdk_monitor_get_model(m);
        mon.name = model && *model ? model : "monitor-" + std::to_string(i);
        mon.x = g.x * scale;
        mon.y = g.y * scale;
        mon.width = static_cast<std::uint32_t>(std::max(0, g.width * scale));
        mon.height = static_cast<std::uint32_t>(std::max(0, g.height * scale));
        mon.scale = scale;
        mon.primary = gdk_monitor_is_primary(m);
        any_primary = any_primary || mon.primary;
        out.push_back(std::move(mon));
    }
    // An X server without a primary output (Xvfb, some bare set-ups) puts its first monitor first.
    if (!any_primary && !out.empty()) out.front().primary = true;
    return out;
}

std::optional<std::pair<std::int32_t, std::int32_t>> GtkDesktop::cursor_position() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
    return std::make_pair(x * scale, y * scale);
}

std::string GtkDesktop::page_uri(const std::string& label) const {
    auto* w = m_state->find(label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri ? uri : "";
}

void GtkDesktop::navigate(const std::string& label, const std::string& uri) {
    auto* w = m_state->find(label);
    if (!w) return;
    // The address asked for now replaces the page that waited for the first showing.
    w->page_on_show.reset();
    webkit_web_view_load_uri(w->view, uri.c_str());
}

}  // namespace vesk::platform
