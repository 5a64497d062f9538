#pragma once
// What the parts of the GTK desktop share: the toolkit's objects behind
// GtkDesktop::State, the window and tray records, and the few functions one
// part calls in another. Only the platform/linux/gtk_*.cpp files include it;
// it brings in the GTK, WebKit and AppIndicator headers that gtk_desktop.h
// keeps away from the layers above.
//
// gtk_desktop.cpp        the desktop's life: set-up, the main loop, posted tasks, termination
// gtk_windows.cpp        windows and their web views, navigation rules, file drops, monitors
// gtk_page_transport.cpp messages between the page and the core
// gtk_asset_scheme.cpp   the vesk: scheme that serves the embedded assets
// gtk_tray.cpp           tray icons and their menus

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/gtk_desktop.h"

namespace vesk::platform {

namespace gtk_internal {

inline constexpr std::string_view k_log_target = "vesk::platform::gtk";

struct WebWindow {
    GtkDesktop::State* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // a reference of our own
    bool focusable = true;
    bool resizable = true;
    bool shared_web_process = false;
    // The page's address while it waits for the window's first showing.
    std::optional<std::string> page_on_show;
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
    // A file drag over the window. Its paths are asked for on the first
    // motion; the shell hears of the drag once they have arrived, and only
    // when they name files.
    enum class DragPhase { Idle, Asking, Inside, Silent };
    DragPhase file_drag = DragPhase::Idle;
    int drag_peeks = 0;  // motion-time requests for the paths still unanswered
    LogicalPosition drag_at{};
    // The toolkit signals a leave just before every drop, so a leave is
    // reported from an idle callback that a drop cancels.
    guint drag_leave_source = 0;
    int crash_reloads = 0;
    // The button press on the view that is still held, as the toolkit
    // reported it. A page asks for a window move only after the press has
    // gone through the web process, when the toolkit's current event is long
    // gone; the window manager's move starts from this one.
    struct HeldPress {
        guint button = 0;
        gdouble x_root = 0;
        gdouble y_root = 0;
        guint32 time = 0;
    };
    std::optional<HeldPress> held_press;
    // A transparent window on a screen that no compositing manager blends:
    // its transparent pixels would show as black, so the window is clipped
    // (X shape extension) to what it has drawn. Null while the screen is
    // composited or the window is opaque.
    bool transparent = false;
    cairo_region_t* drawn = nullptr;  // our own, in window pixels
    // The level meter the window draws over its page, in page pixels.
    std::optional<LevelMeter> meter;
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

// One signal of an object and the handler it is connected to.
struct SignalHandler {
    const char* signal;
    GCallback handler;
};

// Connects each handler to its signal of `instance`, in the order given, all with the same data.
inline void connect_signals(gpointer instance, gpointer data, std::initializer_list<SignalHandler> handlers) {
    for (const auto& [signal, handler] : handlers) g_signal_connect(instance, signal, handler, data);
}

}  // namespace gtk_internal

struct GtkDesktop::State {
    std::thread::id main_thread = std::this_thread::get_id();
    DesktopEvents events;
    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<gtk_internal::WebWindow>> windows;
    std::map<std::string, std::unique_ptr<gtk_internal::Tray>> trays;
    // Posted tasks that outlive the desktop see this expire and do nothing.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::vector<guint> signal_sources;
    GDBusConnection* session_bus = nullptr;
    gulong bus_closed_handler = 0;
    guint bus_filter = 0;
    std::shared_ptr<gtk_internal::SecondaryWatch> secondary = std::make_shared<gtk_internal::SecondaryWatch>();
    std::string icon_dir;
    unsigned icon_serial = 0;

    gtk_internal::WebWindow* find(const std::string& label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    gtk_internal::Tray* find_tray(const std::string& id) const {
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

namespace gtk_internal {

using State = GtkDesktop::State;

// ---- gtk_windows.cpp ----

// Destroys every window, for the desktop's end.
void destroy_windows(State* s);
// Takes the window's level meter away, for a document that goes.
void clear_level_meter(WebWindow* w);

// ---- gtk_page_transport.cpp ----

// Gives the window its content manager, with the page's channels and the
// transport script; before the web view is made on it.
void install_transport(WebWindow* w);
// Follows the view's documents: a new document holds messages until its
// transport is there, a failed navigation leaves the old one, a crashed web
// process is reloaded a few times.
void watch_documents(WebWindow* w);

// ---- gtk_asset_scheme.cpp ----

// Serves the application's origin in the desktop's web context.
void register_asset_scheme(State* s);

// ---- gtk_tray.cpp ----

// Notes the tray's secondary activations on the session bus, for telling a
// tray click from the menu item it activates.
void watch_secondary_activations(State* s);
// Takes every tray away and removes the icon files, for the desktop's end.
void destroy_trays(State* s);

}  // namespace gtk_internal

}  // namespace vesk::platform
