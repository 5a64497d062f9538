#pragma once
// The desktop facilities the shell needs from the operating system: a main
// loop, native windows each holding one web view, monitors and the cursor,
// the notification-area icon with its menu, and opening addresses in the
// user's default programs.
//
// Two implementations: platform/linux (GTK 3, WebKitGTK 4.1, Ayatana
// AppIndicator) and platform/fake (a headless model that tests drive).
//
// Threading: run() runs the main loop on the calling thread, which becomes
// the main thread. post() is safe from any thread. Every other member must
// be called on the main thread; the shell marshals calls from other threads
// with post(). Callbacks of DesktopEvents are delivered on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::platform {

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// A monitor in physical pixels with its scale factor; its logical
// rectangle is the physical one divided by the scale.
struct Monitor {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

struct WindowOptions {
    std::string label;
    std::string url;  // path and fragment inside the application's origin, e.g. "index.html#overlay"
    std::string title;
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;      // none: as small as the window manager allows
    std::optional<LogicalPosition> position;  // none: the window manager places it
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool resizable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool file_drop = true;
    // The page runs in the one web process that all windows with this set
    // share, not in one of its own: each web process holds tens of
    // megabytes of its own. The pages then share that process's main
    // thread, and a crash of it takes all their pages down at once.
    bool shared_web_process = false;
    // On a screen without a graphics processor the view paints without
    // composited layers: WebKit's compositing through the software
    // rasteriser costs a core for a page that animates. Every page learns
    // which screen it is on from its transport (`accelerated`).
    bool plain_on_software_screen = false;
    // A window built hidden loads its page only when it is first shown:
    // each page holds megabytes in the web process from its start, and one
    // that is rarely shown need not hold them all day. Until then nothing is
    // delivered to it; the page reads what it shows when it starts.
    bool page_when_shown = false;
};

// A menu entry of the tray menu; an entry with children is a submenu, an
// entry with an empty id and text is a separator.
struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::vector<MenuItem> children;
    // Shown beside the text, e.g. "Ctrl+Q"; a hint only, the menu binds no key.
    std::string accelerator;
    // A check item shows a mark when `checked`.
    bool checkable = false;
    bool checked = false;

    static MenuItem separator() { return MenuItem{}; }
    bool is_separator() const { return id.empty() && text.empty() && children.empty(); }
    bool operator==(const MenuItem&) const = default;
};

struct TrayIcon {
    std::string id;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string tooltip;
    std::vector<MenuItem> menu;
};

// Files dragged over a window: their paths in the order the system gives
// them and the pointer in the window's logical pixels.
struct FileDrag {
    std::vector<std::string> paths;
    LogicalPosition position;
    bool operator==(const FileDrag&) const = default;
};

// A level meter that the desktop draws over a window's page, so that a
// meter that moves many times a second costs the page no drawing: a row of
// bars, left to right, each a rounded rectangle centred on the row's middle
// line. Lengths are in the page's pixels; the page leaves the row empty.
struct LevelMeter {
    LogicalPosition origin;  // the row's top-left corner
    double row_height = 0;
    double bar_width = 0;
    double gap = 0;  // between two bars
    double radius = 0;
    double red = 0, green = 0, blue = 0, alpha = 1;  // 0..1 each
    std::vector<double> heights;                     // one per bar
    bool operator==(const LevelMeter&) const = default;
};

// What the desktop reports to the shell.
struct DesktopEvents {
    // A page of window `label` posted a message. `own_origin` is true only
    // when the page was served by the application itself.
    std::function<void(const std::string& label, bool own_origin, const std::string& text)> on_page_message;
    // The user asked to close a window. Answer true to keep it open.
    std::function<bool(const std::string& label)> on_close_requested;
    // Files dragged over a window that takes file drops: entering it, leaving
    // it without a drop, and dropped on it. A drop is not preceded by a
    // leave. Drags that carry no files, such as the page's own, are not
    // reported.
    std::function<void(const std::string& label, const FileDrag& drag)> on_file_drag_enter;
    std::function<void(const std::string& label)> on_file_drag_leave;
    std::function<void(const std::string& label, const FileDrag& drop)> on_files_dropped;
    // The application's own request for an asset of its origin; answers the
    // bytes and the content type, or nothing for a miss.
    std::function<std::optional<std::pair<std::string, std::string>>(const std::string& path)> on_asset_request;
    // A click on a link the page wants opened outside (target _blank etc.).
    std::function<void(const std::string& label, const std::string& url)> on_external_link;
    std::function<void(const std::string& tray_id)> on_tray_click;
    std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu_item;
    // The session is ending or the process received a termination signal.
    std::function<void()> on_quit_signal;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Runs the main loop until quit_loop() is called.
    virtual void run(DesktopEvents events) = 0;
    virtual void quit_loop() = 0;
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Windows. Operations on an unknown label do nothing and answer false or nothing.
    virtual bool create_window(const WindowOptions& options) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual void destroy_window(const std::string& label) = 0;
    virtual void show(const std::string& label) = 0;
    virtual void hide(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    virtual void unminimize(const std::string& label) = 0;
    virtual void minimize(const std::string& label) = 0;
    virtual bool is_visible(const std::string& label) const = 0;
    virtual bool is_minimized(const std::string& label) const = 0;
    virtual bool is_focused(const std::string& label) const = 0;
    virtual void set_position(const std::string& label, LogicalPosition position) = 0;
    virtual void set_size(const std::string& label, LogicalSize size) = 0;
    virtual std::optional<LogicalPosition> position(const std::string& label) const = 0;
    virtual std::optional<LogicalSize> size(const std::string& label) const = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual void set_always_on_top(const std::string& label, bool on) = 0;
    virtual void set_decorations(const std::string& label, bool on) = 0;
    virtual void set_skip_taskbar(const std::string& label, bool on) = 0;
    virtual void set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
    virtual void set_focusable(const std::string& label, bool focusable) = 0;
    // Hands the window to the window manager to be moved with the pointer,
    // from the press of a button on it that is still held: the window
    // follows the pointer until the button is let go. Without such a press
    // (the button was let go already) nothing happens.
    virtual void begin_move_drag(const std::string& label) = 0;
    // Hands a message to the page of a window (the page's receiver gets the text).
    virtual void deliver(const std::string& label, const std::string& text) = 0;
    // Draws a level meter over the page of a window in place of the one
    // before; none takes it away, and so does the next document the window
    // loads.
    virtual void set_level_meter(const std::string& label, const std::optional<LevelMeter>& meter) = 0;
    // The native window id (X11 window) of a window, 0 when unknown.
    virtual std::uint64_t native_id(const std::string& label) const = 0;

    // Monitors and the pointer, in physical pixels.
    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() const = 0;

    // The notification-area icon.
    virtual bool create_tray(const TrayIcon& icon) = 0;
    virtual void set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) = 0;
    virtual void set_tray_icon(const std::string& tray_id, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                               std::uint32_t height) = 0;
    virtual void set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) = 0;

    // Opens an address or a path with the user's default program.
    virtual bool open_external(const std::string& url_or_path) = 0;
};

}  // namespace vesk::platform
