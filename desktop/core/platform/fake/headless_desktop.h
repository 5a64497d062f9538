#pragma once
// A desktop without a display: a model of windows, monitors, the pointer
// and the tray that tests inspect and drive. Its main loop runs queued
// tasks on the thread that calls run().
//
// Threading: the test helpers below are safe from any thread; those that
// act as the user post into the loop, so they take effect on its thread.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop.h"

namespace vesk::platform {

class HeadlessDesktop final : public Desktop {
public:
    struct WindowModel {
        WindowOptions options;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        LogicalPosition position{};
        LogicalSize size{};
        std::string title;
        bool always_on_top = false;
        bool decorations = true;
        bool skip_taskbar = false;
        bool ignore_cursor = false;
        std::optional<LevelMeter> level_meter;
        bool focusable = true;
        int move_drags = 0;  // moves handed to the window manager
        std::vector<std::string> inbox;  // messages delivered to the page
        bool page_loaded = true;  // false while the page waits for the first showing
        std::uint64_t native_id = 0;
    };

    HeadlessDesktop();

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

    // ---- test side ----
    // The user (or a page) acting; each is posted into the loop.
    void page_post(const std::string& label, bool own_origin, const std::string& text);
    void request_close(const std::string& label);
    // Files dragged over a window; as on the real desktop, only a window
    // that takes file drops reports them.
    void drag_files_over(const std::string& label, FileDrag drag);
    void drag_files_away(const std::string& label);
    void drop_files(const std::string& label, std::vector<std::string> paths, LogicalPosition at = {});
    void click_tray(const std::string& tray_id);
    void click_menu(const std::string& tray_id, const std::string& item_id);
    void send_quit_signal();
    // Runs fn on the loop thread and waits for it (the loop must be running).
    void sync(std::function<void()> fn);

    std::optional<WindowModel> window_model(const std::string& label) const;
    // The web processes the real desktop runs for the windows open now: one
    // for each window of its own, one for all that share.
    std::size_t web_processes() const;
    std::vector<std::string> inbox(const std::string& label) const;
    // Forgets the messages every window received so far (a long-running
    // driver keeps memory and the searches of wait_for_message bounded).
    void clear_inboxes();
    // Waits until the window's inbox holds a message containing the fragment; answers it.
    std::optional<std::string> wait_for_message(const std::string& label, const std::string& fragment,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The tray as last handed over: image, tooltip and the whole menu with its
    // accelerator hints and check marks. click_menu() moves no mark, as on the
    // real desktop, where a mark changes only with a new menu.
    std::optional<TrayIcon> tray_model(const std::string& tray_id) const;
    std::vector<std::string> opened() const;
    void set_monitors(std::vector<Monitor> monitors);
    void set_cursor(std::optional<std::pair<std::int32_t, std::int32_t>> position);
    void set_open_external_result(bool ok);
    bool running() const;
    // Blocks until run() has started its loop.
    void wait_running();

private:
    WindowModel* find(const std::string& label);
    const WindowModel* find(const std::string& label) const;
    bool takes_file_drops(const std::string& label) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
    bool m_running = false;
    // Set when the loop has ended: nothing runs a task posted after that, as
    // on the real desktop, so it is dropped instead of kept. Kept, a task
    // holding a handle would keep this desktop and its application alive.
    bool m_ended = false;
    std::thread::id m_main;
    DesktopEvents m_events;
    std::map<std::string, WindowModel> m_windows;
    std::map<std::string, TrayIcon> m_trays;
    std::vector<Monitor> m_monitors;
    std::optional<std::pair<std::int32_t, std::int32_t>> m_cursor;
    std::vector<std::string> m_opened;
    bool m_open_ok = true;
    std::uint64_t m_next_id = 0x100001;
};

}  // namespace vesk::platform
