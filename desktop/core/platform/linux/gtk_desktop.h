#pragma once
// The desktop on Linux: GTK 3 windows on X11, each holding one WebKitGTK web
// view that shows the application's own origin (vesk://localhost/), Ayatana
// AppIndicator tray icons, and GIO for opening addresses.
//
// Usage:
//   auto desktop = vesk::platform::make_gtk_desktop();   // nullptr: no display
//   ... build the shell on it ...
//   desktop->run(events);                                 // until quit_loop()
//
// Threading: as in platform/desktop.h. The thread that calls
// make_gtk_desktop() is the main thread: it runs run(), every member but
// post(), and destroys the desktop. The helpers below the class are pure
// and safe from any thread.
//
// This header includes no GTK, WebKit or X11 header, so layers above the
// platform may name the class without seeing the toolkit.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace vesk::platform {

// The origin every window shows; navigation never leaves it.
inline constexpr std::string_view k_app_origin = "vesk://localhost/";
inline constexpr std::string_view k_app_scheme = "vesk";
// The name of the page's message channel (window.webkit.messageHandlers.vesk).
inline constexpr std::string_view k_page_channel = "vesk";
// The platform name the page's transport announces; the front end keys
// behaviour on it.
inline constexpr std::string_view k_page_platform = "windows";

class GtkDesktop final : public Desktop {
public:
    // Call only after GTK is initialised; make_gtk_desktop() does both.
    GtkDesktop();
    ~GtkDesktop() override;
    GtkDesktop(const GtkDesktop&) = delete;
    GtkDesktop& operator=(const GtkDesktop&) = delete;

    // Desktop
    void run(DesktopEvents events) override;
    void quit_loop() override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;
    bool create_window(const WindowOptions& options) override;
    bool has_window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    void destroy_window(const std::string& label) override;
    void show(const std::string& label) override;
    void hide(const std::string& label) override;
    void focus(const std::string& label) override;
    void unminimize(const std::string& label) override;
    void minimize(const std::string& label) override;
    bool is_visible(const std::string& label) const override;
    bool is_minimized(const std::string& label) const override;
    bool is_focused(const std::string& label) const override;
    void set_position(const std::string& label, LogicalPosition position) override;
    void set_size(const std::string& label, LogicalSize size) override;
    std::optional<LogicalPosition> position(const std::string& label) const override;
    std::optional<LogicalSize> size(const std::string& label) const override;
    void set_title(const std::string& label, const std::string& title) override;
    void set_always_on_top(const std::string& label, bool on) override;
    void set_decorations(const std::string& label, bool on) override;
    void set_skip_taskbar(const std::string& label, bool on) override;
    void set_ignore_cursor_events(const std::string& label, bool ignore) override;
    void set_level_meter(const std::string& label, const std::optional<LevelMeter>& meter) override;
    void set_focusable(const std::string& label, bool focusable) override;
    void begin_move_drag(const std::string& label) override;
    void deliver(const std::string& label, const std::string& text) override;
    std::uint64_t native_id(const std::string& label) const override;
    std::vector<Monitor> monitors() const override;
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() const override;
    bool create_tray(const TrayIcon& icon) override;
    void set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) override;
    void set_tray_icon(const std::string& tray_id, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                       std::uint32_t height) override;
    void set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) override;
    bool open_external(const std::string& url_or_path) override;

    // The address the window's web view shows now; empty for an unknown label.
    std::string page_uri(const std::string& label) const;
    // Asks the web view to load an address, as a page script could; the
    // navigation rules still decide whether it happens.
    void navigate(const std::string& label, const std::string& uri);
    // The PNG file the tray icon is shown from; empty for an unknown tray.
    std::string tray_icon_path(const std::string& tray_id) const;

    // The toolkit's objects; defined in gtk_desktop_internal.h, which only the
    // desktop's own gtk_*.cpp files include.
    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Initialises GTK on the X11 backend and answers a desktop, or nullptr when
// no X display can be opened.
std::shared_ptr<Desktop> make_gtk_desktop();

// ---- rules the desktop applies, exposed for tests ----

// True when the address belongs to the application's own origin.
bool is_own_origin(std::string_view uri);

enum class NavigationVerdict {
    Allow,         // stays inside the own origin
    Refuse,        // dropped without a word
    OpenExternal,  // dropped here and reported so the shell may open it outside
};

enum class NavigationIntent {
    SameView,  // a plain navigation of the view
    Outside,   // a new-window request, or a link clicked to open elsewhere
};

// What happens to a navigation of a web view to `uri`.
NavigationVerdict judge_navigation(std::string_view uri, NavigationIntent intent);

// `text` as a JavaScript string literal, safe to splice into a script: JSON
// with U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view text);

// The local paths named by a text/uri-list; other addresses are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// A menu entry's accelerator hint ("Ctrl+Shift+P", "Alt+F4", "Ctrl++"):
// modifiers Ctrl (or Control), Shift, Alt, Super (or Meta), then one key,
// a character or a key name. Answers the key and modifiers the menu shows,
// or nothing for a hint it cannot show.
struct MenuAccelerator {
    unsigned keyval = 0;
    unsigned modifiers = 0;  // GdkModifierType bits
    bool operator==(const MenuAccelerator&) const = default;
};
std::optional<MenuAccelerator> parse_menu_accelerator(std::string_view text);
// The hint as the menu labels it ("Ctrl+Q"), empty when it cannot be shown.
std::string menu_accelerator_label(std::string_view text);

}  // namespace vesk::platform
