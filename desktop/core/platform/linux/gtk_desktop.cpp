#include "platform/linux/gtk_desktop.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "logging.h"
#include "util/json.h"

namespace vesk::platform {
namespace log = vesk_lib::log;

namespace {

constexpr std::string_view k_log_target = "vesk::platform::gtk";

// The transport script tells the core through this channel that it exists
// in a new document; until then the core holds messages back.
constexpr const char* k_transport_ready_channel = "veskTransportReady";
// A page that never installs its transport must not grow the queue without end.
constexpr std::size_t k_max_pending_messages = 4096;
// A page that brings its web process down again and again is not reloaded forever.
constexpr int k_max_crash_reloads = 3;
// Older icon files are kept one change long, for hosts that read the file late.
constexpr std::size_t k_icon_files_kept = 2;

constexpr const char* k_uri_list_target = "text/uri-list";
constexpr std::string_view k_indicator_interface = "org.kde.StatusNotifierItem";

}  // namespace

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

std::string js_string_literal(std::string_view text) {
    std::string json = vesk_lib::Json(std::string(text)).dump(-1, ' ', false, vesk_lib::Json::error_handler_t::replace);
    // JSON allows the two line separators raw, older JavaScript does not.
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += json[i];
    }
    return out;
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

std::optional<MenuAccelerator> parse_menu_accelerator(std::string_view text) {
    // The key is what follows the last '+', except in "...++", where it is '+'.
    std::string_view mods_part, key;
    if (text.size() >= 2 && text.ends_with("++")) {
        mods_part = text.substr(0, text.size() - 2);
        key = "+";
    } else if (const auto plus = text.rfind('+'); plus != std::string_view::npos) {
        mods_part = text.substr(0, plus);
        key = text.substr(plus + 1);
    } else {
        key = text;
    }
    if (key.empty()) return std::nullopt;

    unsigned modifiers = 0;
    while (!mods_part.empty()) {
        const auto plus = mods_part.find('+');
        const std::string token(mods_part.substr(0, plus));
        mods_part = plus == std::string_view::npos ? std::string_view{} : mods_part.substr(plus + 1);
        const char* name = token.c_str();
        if (g_ascii_strcasecmp(name, "Ctrl") == 0 || g_ascii_strcasecmp(name, "Control") == 0)
            modifiers |= GDK_CONTROL_MASK;
        else if (g_ascii_strcasecmp(name, "Shift") == 0)
            modifiers |= GDK_SHIFT_MASK;
        else if (g_ascii_strcasecmp(name, "Alt") == 0)
            modifiers |= GDK_MOD1_MASK;
        else if (g_ascii_strcasecmp(name, "Super") == 0 || g_ascii_strcasecmp(name, "Meta") == 0)
            modifiers |= GDK_SUPER_MASK;
        else
            return std::nullopt;
    }

    const std::string key_text(key);
    guint keyval = 0;
    if (g_utf8_validate(key_text.c_str(), -1, nullptr) && g_utf8_strlen(key_text.c_str(), -1) == 1) {
        // Letters are shown by their lower-case key, with Shift only when asked for.
        keyval = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(key_text.c_str())));
    } else {
        keyval = gdk_keyval_from_name(key_text.c_str());
        if (keyval == GDK_KEY_VoidSymbol) {
            gchar* lower = g_ascii_strdown(key_text.c_str(), -1);
            keyval = gdk_keyval_from_name(lower);
            g_free(lower);
        }
    }
    if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return std::nullopt;
    // A modifier on its own ("Ctrl+Shift") is no accelerator.
    if (!gtk_accelerator_valid(keyval, GdkModifierType(modifiers))) return std::nullopt;
    return MenuAccelerator{keyval, modifiers};
}

std::string menu_accelerator_label(std::string_view text) {
    const auto accel = parse_menu_accelerator(text);
    if (!accel) return {};
    gchar* label = gtk_accelerator_get_label(accel->keyval, GdkModifierType(accel->modifiers));
    std::string out = label ? label : "";
    g_free(label);
    return out;
}

// ---- state ----

namespace {

struct WebWindow {
    GtkDesktop::State* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // a reference of our own
    bool focusable = true;
    bool resizable = true;
    bool minimized = false;
    // Focus-on-map is turned off for one showing that must not take focus.
    bool restore_focus_on_map = false;
    // Messages are held back until the document's transport says it exists.
    bool transport_live = false;
    // A navigation is on its way; the current document is about to go.
    bool provisional = false;
    bool had_document = false;
    std::deque<std::string> pending;
    std::optional<std::pair<int, int>> hidden_at;
    bool awaiting_drop = false;
    int crash_reloads = 0;
};

struct Tray {
    std::string id;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Holds the menu's accelerator hints. It is attached to no window, so
    // the hints are shown (and exported) but no key is bound.
    GtkAccelGroup* accel_group = nullptr;
    std::deque<std::string> icon_files;  // newest last
};

struct PostedTask {
    std::function<void()> fn;
    std::weak_ptr<int> alive;
};

struct MenuTarget {
    GtkDesktop::State* owner;
    std::string tray_id;
    std::string item_id;
    bool click_target = false;  // the item the tray's secondary activation activates
    // A check item shows the mark the core gave it: GTK flips the mark on
    // activation, and the desktop puts it back until the core sends a new menu.
    bool checkable = false;
    bool checked = false;
    bool restoring = false;
};

// Secondary-activation calls seen on the session bus, by indicator id. They
// are marked on GDBus's worker thread and taken on the main thread.
class SecondaryWatch {
public:
    void mark(const std::string& indicator) {
        std::lock_guard lock(m_mutex);
        m_marked[indicator] = g_get_monotonic_time();
    }
    // True when a call for the indicator came in a moment ago; forgets it.
    bool take(const std::string& indicator) {
        std::lock_guard lock(m_mutex);
        auto it = m_marked.find(indicator);
        if (it == m_marked.end()) return false;
        const bool recent = g_get_monotonic_time() - it->second < k_secondary_window_us;
        m_marked.erase(it);
        return recent;
    }

private:
    // The call and the activation it causes are one main-loop turn apart;
    // a mark that long unused belongs to a call that activated nothing.
    static constexpr gint64 k_secondary_window_us = 2'000'000;
    std::mutex m_mutex;
    std::map<std::string, gint64> m_marked;
};

}  // namespace

struct GtkDesktop::State {
    std::thread::id main_thread = std::this_thread::get_id();
    DesktopEvents events;
    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<WebWindow>> windows;
    std::map<std::string, std::unique_ptr<Tray>> trays;
    // Posted tasks that outlive the desktop see this expire and do nothing.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::vector<guint> signal_sources;
    GDBusConnection* session_bus = nullptr;
    gulong bus_closed_handler = 0;
    guint bus_filter = 0;
    std::shared_ptr<SecondaryWatch> secondary = std::make_shared<SecondaryWatch>();
    std::string icon_dir;
    unsigned icon_serial = 0;

    WebWindow* find(const std::string& label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    Tray* find_tray(const std::string& id) const {
        auto it = trays.find(id);
        return it == trays.end() ? nullptr : it->second.get();
    }
    void quit_signal() {
        if (events.on_quit_signal)
            events.on_quit_signal();
        else if (gtk_main_level() > 0)
            gtk_main_quit();
    }
};

namespace {

using State = GtkDesktop::State;

// ---- pages ----

std::string transport_script(const std::string& label) {
    const std::string label_literal = js_string_literal(label);
    const std::string platform_literal = js_string_literal(k_page_platform);
    const std::string channel_literal = js_string_literal(k_page_channel);
    const std::string ready_literal = js_string_literal(k_transport_ready_channel);
    // Defined before any page script; frozen and fixed on window so that no
    // later script swaps the channel. Messages wait until the page has its
    // receiver and has called ready(), then arrive in order.
    return "(function () {\n"
           "  'use strict';\n"
           "  if (window.__VESK_TRANSPORT__) return;\n"
           "  var handlers = window.webkit.messageHandlers;\n"
           "  var channel = handlers[" + channel_literal + "];\n"
           "  var queue = [];\n"
           "  var isReady = false;\n"
           "  function flush() {\n"
           "    var receive = window.__VESK_RECEIVE__;\n"
           "    if (!isReady || typeof receive !== 'function') return;\n"
           "    while (queue.length > 0) {\n"
           "      var text = queue.shift();\n"
           "      try { receive(text); } catch (e) { setTimeout(function () { throw e; }, 0); }\n"
           "    }\n"
           "  }\n"
           "  var transport = Object.freeze({\n"
           "    label: " + label_literal + ",\n"
           "    platform: " + platform_literal + ",\n"
           "    post: function (text) { channel.postMessage(String(text)); },\n"
           "    ready: function () { isReady = true; flush(); },\n"
           "    _deliver: function (text) { queue.push(String(text)); flush(); }\n"
           "  });\n"
           "  Object.defineProperty(window, '__VESK_TRANSPORT__', { value: transport, writable: false, configurable: false });\n"
           "  handlers[" + ready_literal + "].postMessage('');\n"
           "})();\n";
}

void evaluate(WebWindow* w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void flush_pending(WebWindow* w) {
    if (w->pending.empty()) return;
    std::string script = "(function (t) {\n";
    for (const auto& text : w->pending) script += "t._deliver(" + js_string_literal(text) + ");\n";
    script += "})(window.__VESK_TRANSPORT__);";
    w->pending.clear();
    evaluate(w, script);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    // The page that is shown now decides, not the one that was asked for.
    const char* uri = webkit_web_view_get_uri(w->view);
    const bool own = uri && is_own_origin(uri);
    const std::string label = w->label;
    // The callback may destroy the window; nothing of `w` is used after it.
    if (auto& cb = w->owner->events.on_page_message) cb(label, own, text);
}

void on_transport_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->transport_live = true;
    flush_pending(w);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            w->provisional = true;
            w->transport_live = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            // The new document announces its transport itself.
            w->provisional = false;
            w->had_document = true;
            break;
        default:
            break;
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (w->provisional && event != WEBKIT_LOAD_COMMITTED) {
        // The navigation never replaced the document: the old one is still there.
        w->provisional = false;
        if (w->had_document) {
            w->transport_live = true;
            flush_pending(w);
        }
    }
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        log::warn(k_log_target, "window {}: loading {} failed: {}", w->label, uri ? uri : "",
                  error ? error->message : "");
    return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->transport_live = false;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    log::error(k_log_target, "window {}: the web process ended ({})", w->label,
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    if (w->crash_reloads++ < k_max_crash_reloads) webkit_web_view_reload(view);
}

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

bool offers_uri_list(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string(k_uri_list_target);
    for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
        if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
    return false;
}

// Returning TRUE keeps the drag away from the page: files go to the core.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!offers_uri_list(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    if (offers_uri_list(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (!offers_uri_list(context)) return FALSE;
    static_cast<WebWindow*>(data)->awaiting_drop = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(k_uri_list_target), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->awaiting_drop) return;  // the page's own drag
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    w->awaiting_drop = false;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::vector<std::string> paths;
    if (bytes && length > 0)
        paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    const std::string label = w->label;
    if (!paths.empty())
        if (auto& cb = w->owner->events.on_files_dropped) cb(label, paths);
}

// ---- window signals ----

void release_window(WebWindow* w) {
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

// ---- the asset scheme ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<State*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::pair<std::string, std::string>> answer;
    std::string path;
    if (uri && (is_own_origin(uri) || std::string_view(uri) == "vesk://localhost")) {
        const char* raw = webkit_uri_scheme_request_get_path(request);
        gchar* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
        if (decoded) {
            path = decoded[0] == '/' ? decoded : std::string("/") + decoded;
            g_free(decoded);
            if (s->events.on_asset_request) answer = s->events.on_asset_request(path);
        }
    }
    if (!answer) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto& [bytes, content_type] = *answer;
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// ---- termination ----

gboolean on_unix_signal(gpointer data) {
    static_cast<State*>(data)->quit_signal();
    return G_SOURCE_CONTINUE;
}

void on_bus_closed(GDBusConnection*, gboolean remote_peer_vanished, GError*, gpointer data) {
    // The session bus goes away with the session.
    if (remote_peer_vanished) static_cast<State*>(data)->quit_signal();
}

// ---- tray ----

std::string indicator_id(const std::string& tray_id) {
    // The id becomes part of a D-Bus object path.
    std::string out = "vesk_";
    for (char c : tray_id) out += g_ascii_isalnum(c) ? c : '_';
    return out;
}

// AppIndicator has no click signal. Its secondary activation (a middle
// click on most hosts) activates a target item of the menu, which must be a
// visible one: the first enabled item. Both that and choosing the item from
// the menu arrive as the item's activation, so the desktop watches the
// session bus for the secondary-activation call: an activation of the target
// that closely follows one is the tray click, any other is the menu item.
void on_menu_activate(GtkMenuItem* entry, gpointer data) {
    auto* t = static_cast<MenuTarget*>(data);
    if (t->checkable) {
        // Putting the mark back activates the item once more.
        if (t->restoring) return;
        auto* check = GTK_CHECK_MENU_ITEM(entry);
        if (bool(gtk_check_menu_item_get_active(check)) != t->checked) {
            t->restoring = true;
            gtk_check_menu_item_set_active(check, t->checked);
            t->restoring = false;
        }
    }
    // A host may pass on a click on an item it shows as disabled.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(entry))) return;
    const std::string tray_id = t->tray_id, item_id = t->item_id;
    State* s = t->owner;
    if (t->click_target && s->secondary->take(indicator_id(tray_id))) {
        if (auto& cb = s->events.on_tray_click) cb(tray_id);
        return;
    }
    if (auto& cb = s->events.on_menu_item) cb(tray_id, item_id);
}

// Runs on GDBus's worker thread, before the call reaches the main loop.
GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (!interface || !member || !path || std::string_view(interface) != k_indicator_interface) return message;
    if (std::string_view(member) != "SecondaryActivate" && std::string_view(member) != "XAyatanaSecondaryActivate")
        return message;
    if (const char* slash = std::strrchr(path, '/')) (*static_cast<std::shared_ptr<SecondaryWatch>*>(data))->mark(slash + 1);
    return message;
}

void free_target(gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); }

void release_menu(Tray* t) {
    if (t->menu) {
        gtk_widget_destroy(t->menu);
        g_object_unref(t->menu);
        t->menu = nullptr;
    }
    if (t->accel_group) {
        g_object_unref(t->accel_group);
        t->accel_group = nullptr;
    }
}

void add_accelerator_hint(GtkWidget* entry, GtkAccelGroup* group, const std::string& tray_id, const MenuItem& item) {
    if (item.accelerator.empty()) return;
    const auto accel = parse_menu_accelerator(item.accelerator);
    if (!accel) {
        log::warn(k_log_target, "tray {}: entry {} shows no accelerator: cannot read \"{}\"", tray_id, item.id,
                  item.accelerator);
        return;
    }
    // The accelerator label beside the text shows it, and the exported menu
    // carries it as the entry's shortcut.
    gtk_widget_add_accelerator(entry, "activate", group, accel->keyval, GdkModifierType(accel->modifiers),
                               GTK_ACCEL_VISIBLE);
}

// `target` receives the first enabled item of the top level, when it is not yet set.
GtkWidget* build_menu(State* s, const std::string& tray_id, const std::vector<MenuItem>& items, GtkAccelGroup* group,
                      GtkWidget** target) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* entry = nullptr;
        if (item.is_separator()) {
            entry = gtk_separator_menu_item_new();
        } else {
            // Plain labels: an underscore in the text is shown, not taken as a mnemonic.
            const bool check = item.checkable && item.children.empty();
            entry = check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                          : gtk_menu_item_new_with_label(item.text.c_str());
            // Before the handler is connected: setting the mark activates the item.
            if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
            gtk_widget_set_sensitive(entry, item.enabled);
            add_accelerator_hint(entry, group, tray_id, item);
            if (!item.children.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(s, tray_id, item.children, group, nullptr));
            } else {
                const bool is_target = target && !*target && item.enabled;
                if (is_target) *target = entry;
                auto* data = new MenuTarget{s, tray_id, item.id, is_target, check, item.checked};
                g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_activate), data, free_target,
                                      GConnectFlags(0));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void apply_menu(State* s, Tray* t, const std::vector<MenuItem>& items) {
    GtkWidget* target = nullptr;
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* menu = build_menu(s, t->id, items, group, &target);
    // Our own reference: the indicator drops its own when the menu is replaced.
    g_object_ref_sink(menu);
    // The indicator checks its old target against the new menu, and trips over one that is not in it.
    app_indicator_set_secondary_activate_target(t->indicator, nullptr);
    app_indicator_set_menu(t->indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(t->indicator, target);
    release_menu(t);
    t->menu = menu;
    t->accel_group = group;
}

bool ensure_icon_dir(State* s) {
    if (!s->icon_dir.empty()) return true;
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/vesk-tray-XXXXXX";
    if (!g_mkdtemp_full(pattern.data(), 0700)) {
        log::error(k_log_target, "tray: cannot create a folder for the icon under {}", g_get_user_runtime_dir());
        return false;
    }
    s->icon_dir = pattern;
    return true;
}

// Writes the icon as a new file: hosts cache icons by name.
std::optional<std::string> write_icon(State* s, const std::string& tray_id, const std::vector<std::uint8_t>& rgba,
                                      std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > 4096 || height > 4096 ||
        rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        log::warn(k_log_target, "tray {}: ignoring an icon of {}x{} with {} bytes", tray_id, width, height, rgba.size());
        return std::nullopt;
    }
    if (!ensure_icon_dir(s)) return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                 static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr);
    std::string path = s->icon_dir + "/" + indicator_id(tray_id) + "-" + std::to_string(++s->icon_serial) + ".png";
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        log::error(k_log_target, "tray {}: cannot write the icon: {}", tray_id, error ? error->message : "");
        if (error) g_error_free(error);
        return std::nullopt;
    }
    return path;
}

void apply_icon(State* s, Tray* t, const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    auto path = write_icon(s, t->id, rgba, width, height);
    if (!path) return;
    app_indicator_set_icon_full(t->indicator, path->c_str(), app_indicator_get_title(t->indicator));
    t->icon_files.push_back(*path);
    while (t->icon_files.size() > k_icon_files_kept) {
        g_remove(t->icon_files.front().c_str());
        t->icon_files.pop_front();
    }
}

void remove_tree(const std::string& dir) {
    if (dir.empty()) return;
    if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
        while (const char* name = g_dir_read_name(d)) g_remove((dir + "/" + name).c_str());
        g_dir_close(d);
    }
    g_rmdir(dir.c_str());
}

}  // namespace

// ---- GtkDesktop ----

GtkDesktop::GtkDesktop() : m_state(std::make_unique<State>()) {
    State* s = m_state.get();
    // A context of our own: the scheme belongs to this desktop alone.
    s->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(s->context, std::string(k_app_scheme).c_str(), on_scheme_request, s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->context);
    // A secure context, so the page has the APIs browsers keep to https.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(k_app_scheme).c_str());
    g_signal_connect(s->context, "download-started", G_CALLBACK(on_download_started), s);

    for (int signo : {SIGTERM, SIGINT, SIGHUP}) s->signal_sources.push_back(g_unix_signal_add(signo, on_unix_signal, s));
    // Only an existing bus: looking one up without an address would start one.
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
        s->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (s->session_bus) {
            // Closing is reported once, as a quit request, instead of GLib raising SIGTERM as well.
            g_dbus_connection_set_exit_on_close(s->session_bus, FALSE);
            s->bus_closed_handler = g_signal_connect(s->session_bus, "closed", G_CALLBACK(on_bus_closed), s);
            // The filter may still run on the worker thread after removal: it owns its reference.
            s->bus_filter = g_dbus_connection_add_filter(
                s->session_bus, on_bus_message, new std::shared_ptr<SecondaryWatch>(s->secondary),
                [](gpointer data) { delete static_cast<std::shared_ptr<SecondaryWatch>*>(data); });
        }
    }
}

GtkDesktop::~GtkDesktop() {
    State* s = m_state.get();
    s->alive.reset();
    s->events = {};
    while (!s->windows.empty()) {
        WebWindow* w = s->windows.begin()->second.get();
        gtk_widget_destroy(w->window);  // on_destroy forgets it
        if (!s->windows.empty() && s->windows.begin()->second.get() == w) {
            release_window(w);
            s->windows.erase(s->windows.begin());
        }
    }
    for (auto& [id, t] : s->trays) {
        app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(t->indicator);
        release_menu(t.get());
    }
    s->trays.clear();
    remove_tree(s->icon_dir);
    for (guint id : s->signal_sources) g_source_remove(id);
    if (s->session_bus) {
        g_signal_handler_disconnect(s->session_bus, s->bus_closed_handler);
        g_dbus_connection_remove_filter(s->session_bus, s->bus_filter);
        g_object_unref(s->session_bus);
    }
    g_signal_handlers_disconnect_by_data(s->context, s);
    g_object_unref(s->context);
}

void GtkDesktop::run(DesktopEvents events) {
    m_state->events = std::move(events);
    gtk_main();
}

void GtkDesktop::quit_loop() {
    if (!on_main_thread()) {
        post([this] { quit_loop(); });
        return;
    }
    if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkDesktop::post(std::function<void()> task) {
    auto* posted = new PostedTask{std::move(task), m_state->alive};
    // Default priority, not idle: drawing must not hold the shell's work back.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<PostedTask*>(data);
            if (!t->alive.expired()) t->fn();
            return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<PostedTask*>(data); });
}

bool GtkDesktop::on_main_thread() const { return std::this_thread::get_id() == m_state->main_thread; }

bool GtkDesktop::create_window(const WindowOptions& o) {
    State* s = m_state.get();
    if (o.label.empty() || s->windows.contains(o.label)) return false;
    auto owned = std::make_unique<WebWindow>();
    WebWindow* w = owned.get();
    w->owner = s;
    w->label = o.label;
    w->focusable = o.focusable;
    w->resizable = o.resizable;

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

    w->content = webkit_user_content_manager_new();
    const std::string channel(k_page_channel);
    g_signal_connect(w->content, ("script-message-received::" + channel).c_str(), G_CALLBACK(on_script_message), w);
    g_signal_connect(w->content, (std::string("script-message-received::") + k_transport_ready_channel).c_str(),
                     G_CALLBACK(on_transport_ready), w);
    webkit_user_content_manager_register_script_message_handler(w->content, channel.c_str());
    webkit_user_content_manager_register_script_message_handler(w->content, k_transport_ready_channel);
    const std::string own_pattern = std::string(k_app_origin) + "*";
    const gchar* allow[] = {own_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(transport_script(o.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);

    // No inspector; pages open nothing by themselves and read no local files.
    // (Browser plug-ins no longer exist in WebKitGTK, so there are none to switch off.)
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "allow-modal-dialogs", FALSE, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->context, "user-content-manager",
                                           w->content, "settings", settings, nullptr));
    g_object_unref(settings);
    if (o.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    if (o.file_drop) {
        g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
        g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
        g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
        g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
    }
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
    g_signal_connect(w->window, "map-event", G_CALLBACK(on_map), w);

    // Realized at once so that the native id is known before the first showing.
    gtk_widget_realize(w->window);
    s->windows.emplace(o.label, std::move(owned));

    std::string path = o.url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    webkit_web_view_load_uri(w->view, (std::string(k_app_origin) + path).c_str());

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

void GtkDesktop::set_focusable(const std::string& label, bool focusable) {
    auto* w = m_state->find(label);
    if (!w) return;
    w->focusable = focusable;
    gtk_window_set_accept_focus(GTK_WINDOW(w->window), focusable);
    if (!w->restore_focus_on_map) gtk_window_set_focus_on_map(GTK_WINDOW(w->window), focusable);
}

void GtkDesktop::deliver(const std::string& label, const std::string& text) {
    auto* w = m_state->find(label);
    if (!w) return;
    if (w->transport_live && !w->provisional) {
        evaluate(w, "window.__VESK_TRANSPORT__._deliver(" + js_string_literal(text) + ");");
        return;
    }
    if (w->pending.size() >= k_max_pending_messages) {
        log::warn(k_log_target, "window {}: the page takes no messages; dropping the oldest", label);
        w->pending.pop_front();
    }
    w->pending.push_back(text);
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

bool GtkDesktop::create_tray(const TrayIcon& icon) {
    State* s = m_state.get();
    Tray* t = s->find_tray(icon.id);
    if (!t) {
        auto owned = std::make_unique<Tray>();
        t = owned.get();
        t->id = icon.id;
        // Without an icon of its own the indicator shows a themed stand-in.
        t->indicator = app_indicator_new(indicator_id(icon.id).c_str(), "application-x-executable",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!t->indicator) return false;
        s->trays.emplace(icon.id, std::move(owned));
    }
    app_indicator_set_title(t->indicator, icon.tooltip.c_str());
    apply_icon(s, t, icon.rgba, icon.width, icon.height);
    apply_menu(s, t, icon.menu);
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

void GtkDesktop::set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) {
    if (Tray* t = m_state->find_tray(tray_id)) app_indicator_set_title(t->indicator, tooltip.c_str());
}

void GtkDesktop::set_tray_icon(const std::string& tray_id, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                               std::uint32_t height) {
    if (Tray* t = m_state->find_tray(tray_id)) apply_icon(m_state.get(), t, rgba, width, height);
}

void GtkDesktop::set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) {
    if (Tray* t = m_state->find_tray(tray_id)) apply_menu(m_state.get(), t, menu);
}

bool GtkDesktop::open_external(const std::string& url_or_path) {
    std::string uri;
    if (!url_or_path.empty() && url_or_path.front() == '/') {
        gchar* converted = g_filename_to_uri(url_or_path.c_str(), nullptr, nullptr);
        if (!converted) return false;
        uri = converted;
        g_free(converted);
    } else {
        gchar* scheme = g_uri_parse_scheme(url_or_path.c_str());
        const bool has_scheme = scheme != nullptr;
        g_free(scheme);
        if (!has_scheme) return false;
        uri = url_or_path;
    }
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
    g_object_unref(launch);
    if (!ok) {
        log::warn(k_log_target, "cannot open {}: {}", uri, error ? error->message : "");
        if (error) g_error_free(error);
    }
    return ok;
}

std::string GtkDesktop::page_uri(const std::string& label) const {
    auto* w = m_state->find(label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri ? uri : "";
}

void GtkDesktop::navigate(const std::string& label, const std::string& uri) {
    if (auto* w = m_state->find(label)) webkit_web_view_load_uri(w->view, uri.c_str());
}

std::string GtkDesktop::tray_icon_path(const std::string& tray_id) const {
    Tray* t = m_state->find_tray(tray_id);
    return t && !t->icon_files.empty() ? t->icon_files.back() : "";
}

std::shared_ptr<Desktop> make_gtk_desktop() {
    static bool initialised = false;
    if (!initialised) {
        // Window ids, stacking and input shapes are X11's; on Wayland this runs under XWayland.
        gdk_set_allowed_backends("x11");
        // Names the windows' class and the web data folders after the program.
        if (!g_get_prgname()) g_set_prgname(program_invocation_short_name);
        if (!gtk_init_check(nullptr, nullptr)) return nullptr;
        initialised = true;
    }
    return std::make_shared<GtkDesktop>();
}

}  // namespace vesk::platform
