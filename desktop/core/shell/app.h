#pragma once
// The desktop shell: an application built from a Context and a Desktop,
// with plug-ins, managed state looked up by type, windows by label, named
// events to pages, the tray, run events and the exit path.
//
// Threading: AppHandle is a cheap copyable handle, safe from any thread.
// Window and tray changes made off the main thread are posted to it;
// window queries made off the main thread wait for the main thread's answer
// (never call one while the main thread waits for you). Run events,
// synchronous commands and plug-in setup run on the main thread.

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/desktop.h"
#include "shell/context.h"
#include "shell/invoke.h"
#include "shell/paths.h"
#include "util/result.h"

namespace vesk::shell {

class Runtime;
class AppCore;
class AppHandle;

// The exit code of a restart request; it is never a user's quit.
inline constexpr int k_restart_code = INT_MAX;

struct RunEvent {
    enum class Kind { Ready, CloseRequested, FilesDropped, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::string label;                // CloseRequested, FilesDropped
    std::vector<std::string> paths;   // FilesDropped
    std::optional<int> code;          // ExitRequested

    // Holds back a close or an exit request.
    void prevent() { m_prevented = true; }
    bool prevented() const { return m_prevented; }

private:
    bool m_prevented = false;
};

class Window {
public:
    Window(std::shared_ptr<AppCore> core, std::string label) : m_core(std::move(core)), m_label(std::move(label)) {}
    const std::string& label() const { return m_label; }

    void show() const;
    void hide() const;
    void set_focus() const;
    void unminimize() const;
    void minimize() const;
    void set_position(platform::LogicalPosition p) const;
    void set_size(platform::LogicalSize s) const;
    void set_title(const std::string& title) const;
    void set_always_on_top(bool on) const;
    void set_decorations(bool on) const;
    void set_skip_taskbar(bool on) const;
    void set_ignore_cursor_events(bool ignore) const;
    void set_focusable(bool focusable) const;
    // Draws a level meter over the page, in place of the one before; none
    // takes it away (platform::Desktop::set_level_meter).
    void set_level_meter(std::optional<platform::LevelMeter> meter) const;
    // The window manager moves the window with the pointer from the press
    // still held on it (platform::Desktop::begin_move_drag).
    void start_dragging() const;

    bool is_visible() const;
    bool is_minimized() const;
    bool is_focused() const;
    std::optional<platform::LogicalPosition> position() const;
    std::optional<platform::LogicalSize> size() const;
    std::uint64_t native_id() const;

private:
    std::shared_ptr<AppCore> m_core;
    std::string m_label;
};

// The tray menu as the shell keeps it: items can be inserted and removed by
// position and id after the icon exists.
class Tray {
public:
    Tray(std::shared_ptr<AppCore> core, std::string id) : m_core(std::move(core)), m_id(std::move(id)) {}
    const std::string& id() const { return m_id; }
    void set_tooltip(const std::string& tooltip) const;
    void set_icon(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) const;
    void set_menu(std::vector<platform::MenuItem> items) const;
    std::vector<platform::MenuItem> menu() const;
    // Inserts at a top-level position (clamped to the end).
    void insert(platform::MenuItem item, std::size_t position) const;
    // Removes the first top-level item with the id; false when none.
    bool remove(const std::string& item_id) const;
    bool contains(const std::string& item_id) const;

private:
    std::shared_ptr<AppCore> m_core;
    std::string m_id;
};

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

    // Managed state, one value per type. A second registration of a type is
    // refused (answers false) and the first stays.
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return put_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
    }
    // A missing state is a programming error: the process stops naming the type.
    template <class T>
    T& state() const {
        auto s = try_state<T>();
        if (!s) missing_state(typeid(T).name());
        return *s;
    }

    void run_on_main(std::function<void()> task) const;
    bool on_main_thread() const;

    bool has_window(const std::string& label) const;
    std::optional<Window> window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    // Creates a window at run time; false when the label exists.
    bool create_window(const platform::WindowOptions& options) const;

    std::vector<platform::Monitor> monitors() const;
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() const;

    // Events to every window, or to one label.
    void emit(const std::string& event, const Json& payload) const;
    void emit_to(const std::string& label, const std::string& event, const Json& payload) const;
    // Events that only a page on screen has use for, many a second, to those
    // of `labels` that are shown: hidden and minimised windows are skipped
    // rather than woken for each.
    void emit_to_shown(const std::vector<std::string>& labels, const std::string& event, const Json& payload) const;

    // Creates the tray icon; later calls with the same id answer the same tray.
    Tray create_tray(const platform::TrayIcon& icon) const;
    std::optional<Tray> tray(const std::string& id) const;

    bool open_external(const std::string& url_or_path) const;

    // Asks the shell to exit with the code; run events may hold it back.
    void exit(int code) const;
    void restart() const;

    Runtime& runtime() const;
    const Context& context() const;
    const Paths& paths() const;

    std::shared_ptr<AppCore> core() const { return m_core; }

private:
    bool put_state(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> get_state(std::type_index type) const;
    [[noreturn]] static void missing_state(const char* type_name);

    std::shared_ptr<AppCore> m_core;
};

struct Invocation {
    AppHandle app;
    std::string window_label;
    Headers headers;
    std::string command;
    Payload payload;
    Resolver resolver;
    // Access entries resolved for this window and command; no application command reads them.
    std::vector<std::string> access;
};

// Answers true when it knew the name (the command then answers the call
// itself); false leaves the call to be rejected as not found.
using InvokeHandler = std::function<bool(Invocation&&)>;

// A platform plug-in: set up in registration order when the application is
// built; answers its own operations ("plugin:{name}|{op}") and sees every
// run event before the application's handler.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    virtual vesk_lib::Status setup(const AppHandle&) { return {}; }
    // Answers the call and returns true when the operation is its own.
    virtual bool invoke(const AppHandle&, const std::string& operation, Invocation& call) {
        (void)operation;
        (void)call;
        return false;
    }
    virtual void on_run_event(const AppHandle&, RunEvent&) {}
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using TrayHandler = std::function<void(const AppHandle&, const std::string& tray_id)>;
using MenuHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using SetupHook = std::function<vesk_lib::Status(const AppHandle&)>;

class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
    AppHandle handle() const { return AppHandle(m_core); }
    // Runs the event loop; answers the exit code. A restart request re-executes
    // the program after the loop ends.
    int run(RunEventHandler on_run_event);

private:
    std::shared_ptr<AppCore> m_core;
};

class Builder {
public:
    Builder& plugin(std::shared_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_tray_event(TrayHandler handler);
    Builder& on_menu_event(MenuHandler handler);
    Builder& paths(Paths paths);
    Builder& runtime_threads(unsigned workers, unsigned blocking);

    // Registers the plug-ins, creates the configured windows and runs the
    // setup hook; an error of a plug-in or of the hook fails the build.
    vesk_lib::Result<App> build(std::shared_ptr<const Context> context, std::shared_ptr<platform::Desktop> desktop);

private:
    std::vector<std::shared_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    InvokeHandler m_invoke;
    TrayHandler m_tray;
    MenuHandler m_menu;
    std::optional<Paths> m_paths;
    unsigned m_workers = 2;
    unsigned m_blocking = 4;
};

// The page message that answers call `id` (exposed for the tests of the bridge).
std::string encode_answer(std::uint32_t id, const Answer& answer);
std::string encode_event(const std::string& event, const Json& payload);

}  // namespace vesk::shell
