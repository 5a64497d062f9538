// The GTK desktop's life: setting up the web context, termination signals
// and the session bus, the main loop and posted tasks, opening addresses
// outside, and taking everything down again.

#include "platform/linux/gtk_desktop.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <csignal>

#include "logging.h"
#include "platform/linux/gtk_desktop_internal.h"
#include "platform/linux/posix_program_starter.h"
#include "platform/linux/web_engine_environment.h"

namespace vesk::platform {
namespace log = vesk_lib::log;

using namespace gtk_internal;

namespace {

struct PostedTask {
    std::function<void()> fn;
    std::weak_ptr<int> alive;
};

// The web processes' bound, in MB: past a third of it they free their
// caches, past half of it everything they can rebuild (WebKit's default
// shares of the bound). A third is a little above what the pages take once
// they have started, so an idle program does no such work.
constexpr guint k_web_process_memory_limit_mb = 160;
// How often they compare their memory with the bound. Each look reads the
// process's whole memory map from the kernel (about 10 ms of processor time
// for a started page), so it is rare: once a minute.
constexpr gdouble k_web_process_memory_poll_s = 60.0;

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

}  // namespace

// ---- GtkDesktop ----

GtkDesktop::GtkDesktop() : m_state(std::make_unique<State>()) {
    State* s = m_state.get();
    // A context of our own: the scheme belongs to this desktop alone. Its
    // web processes free their caches once they pass a bound of our own,
    // rather than a share of the machine's memory that a tray program never
    // reaches, so the pages' memory stays where a day of dictations leaves it.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, k_web_process_memory_limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(pressure, k_web_process_memory_poll_s);
    s->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    register_asset_scheme(s);
    g_signal_connect(s->context, "download-started", G_CALLBACK(on_download_started), s);

    for (int signo : {SIGTERM, SIGINT, SIGHUP}) s->signal_sources.push_back(g_unix_signal_add(signo, on_unix_signal, s));
    // Only an existing bus: looking one up without an address would start one.
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
        s->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (s->session_bus) {
            // Closing is reported once, as a quit request, instead of GLib raising SIGTERM as well.
            g_dbus_connection_set_exit_on_close(s->session_bus, FALSE);
            s->bus_closed_handler = g_signal_connect(s->session_bus, "closed", G_CALLBACK(on_bus_closed), s);
            watch_secondary_activations(s);
        }
    }
}

GtkDesktop::~GtkDesktop() {
    State* s = m_state.get();
    s->alive.reset();
    s->events = {};
    destroy_windows(s);
    destroy_trays(s);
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
        // The user's own choice of browser comes first, as the desktop's
        // opener honours it; a desktop with no handler registered for web
        // addresses would otherwise open nothing at all.
        if ((uri.starts_with("https://") || uri.starts_with("http://")) && open_in_users_browser(uri)) return true;
    }
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    for (const auto& name : web_engine_variables()) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), name.c_str());
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), &error);
    g_object_unref(launch);
    if (!ok) {
        log::warn(k_log_target, "cannot open {}: {}", uri, error ? error->message : "");
        if (error) g_error_free(error);
    }
    return ok;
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
