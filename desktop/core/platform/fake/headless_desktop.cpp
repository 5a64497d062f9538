/*
 * Models a desktop in memory: windows, trays, monitors and the pointer are plain data that tests
 * read and change under one mutex. Whatever acts as the user is wrapped in a task by post(), and
 * run() takes the tasks in order and executes them with the mutex released, so the event handlers
 * they call can use the desktop again. State setters skip the queue and change the model directly
 * on the calling thread. A single condition variable serves the loop, wait_running() and
 * wait_for_message(), so its wake-ups go to all waiters, each of which checks its own condition.
 */
#include "platform/fake/headless_desktop.h"

#include <future>

namespace vesk::platform {

// Until run() names its own thread, the constructing thread counts as the main one.
HeadlessDesktop::HeadlessDesktop() : m_main(std::this_thread::get_id()) {
    m_monitors.push_back(Monitor{"HEADLESS-1", 0, 0, 1920, 1080, 1.0, true});
    // The pointer starts at half of 1920 and half of 1080, which is 960, 540.
    m_cursor = std::make_pair(960, 540);
}

// Blocks its caller until quit_loop() has been called and the queue is empty. Tasks posted before
// the first run() are already queued and run first. A quit requested before run() is forgotten,
// because the flag is cleared here.
void HeadlessDesktop::run(DesktopEvents events) {
    {
        std::lock_guard lock(m_mutex);
        m_events = std::move(events);
        m_main = std::this_thread::get_id();
        m_running = true;
        m_quit = false;
        m_ended = false;
    }
    // Wakes wait_running(), which shares this condition variable with the loop.
    m_cv.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            // Quitting does not cut the queue short: with two tasks queued at quit_loop(), the
            // wait returns at once for each, both run, and only then does the loop end. Tasks they
            // post in turn are drained too.
            m_cv.wait(lock, [&] { return m_quit || !m_tasks.empty(); });
            if (m_tasks.empty()) break;  // quit and drained
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Called without the mutex, since a task may call post(), destroy_window() or other
        // methods that lock it, and it is not recursive.
        task();
        // Declared after the task, so the lock is released before the task and its captures are
        // destroyed; a captured object whose destructor calls back into this desktop then finds
        // the mutex free.
        std::lock_guard lock(m_mutex);
        if (m_quit && m_tasks.empty()) break;
    }
    // Tasks posted while the loop wound down never run; they go outside the lock.
    std::deque<std::function<void()>> never_run;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_ended = true;
        // Emptying the queue in the same locked step that sets m_ended leaves no gap: a concurrent
        // post() either lands in this batch or sees the flag and drops its task.
        never_run = std::move(m_tasks);
        m_cv.notify_all();
    }
}

void HeadlessDesktop::quit_loop() {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    m_cv.notify_all();
}

// Accepts tasks before the loop starts and while it runs; once it has ended they are dropped until
// another run() clears m_ended.
void HeadlessDesktop::post(std::function<void()> task) {
    std::unique_lock lock(m_mutex);
    if (m_ended) {
        lock.unlock();  // the task may hold the last handle to this desktop
        return;
    }
    m_tasks.push_back(std::move(task));
    m_cv.notify_all();
}

bool HeadlessDesktop::on_main_thread() const {
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_main;
}

// Takes no lock itself, because callers that already hold m_mutex would deadlock. The pointer
// stays good while other windows come and go, as map entries do not move, but not once this window
// is erased.
HeadlessDesktop::WindowModel* HeadlessDesktop::find(const std::string& label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}
const HeadlessDesktop::WindowModel* HeadlessDesktop::find(const std::string& label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}

// A label already in use is refused, and the existing window stays as it was.
bool HeadlessDesktop::create_window(const WindowOptions& o) {
    std::lock_guard lock(m_mutex);
    if (m_windows.contains(o.label)) return false;
    WindowModel w;
    w.options = o;
    w.visible = o.visible;
    // Only a hidden window with page_when_shown starts without its page; deliver() drops messages
    // for it until show() marks the page loaded.
    w.page_loaded = o.visible || !o.page_when_shown;
    // A window created hidden never starts focused, whatever its options ask for.
    w.focused = o.visible && o.focused;
    w.position = o.position.value_or(LogicalPosition{100, 100});
    w.size = o.size;
    w.title = o.title;
    w.always_on_top = o.always_on_top;
    w.decorations = o.decorations;
    w.skip_taskbar = o.skip_taskbar;
    w.focusable = o.focusable;
    w.native_id = m_next_id++;
    m_windows.emplace(o.label, std::move(w));
    return true;
}

bool HeadlessDesktop::has_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    return find(label) != nullptr;
}

// The labels come out sorted, since they are the keys of a std::map.
std::vector<std::string> HeadlessDesktop::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (auto& [l, w] : m_windows) out.push_back(l);
    return out;
}

void HeadlessDesktop::destroy_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
}

// Runs the body on the window under the lock and ignores an unknown label. The do/while wrapper
// makes it a single statement, and the body must hold no top-level comma, which would split the
// macro's arguments.
#define WITH_WINDOW(label, body)              \
    do {                                      \
        std::lock_guard lock(m_mutex);        \
        if (auto* w = find(label)) { body; }  \
    } while (0)

void HeadlessDesktop::show(const std::string& label) { WITH_WINDOW(label, w->visible = true; w->page_loaded = true); }
// Hiding also takes the focus away, and show() does not give it back; that needs a focus() call.
void HeadlessDesktop::hide(const std::string& label) { WITH_WINDOW(label, w->visible = false; w->focused = false); }
void HeadlessDesktop::focus(const std::string& label) {
    std::lock_guard lock(m_mutex);
    // The target is checked before anything is cleared, so a request for an unknown or unfocusable
    // window leaves the current focus alone.
    auto* target = find(label);
    if (!target || !target->focusable) return;
    for (auto& [l, w] : m_windows) w.focused = false;
    target->focused = true;
}
void HeadlessDesktop::unminimize(const std::string& label) { WITH_WINDOW(label, w->minimized = false); }
void HeadlessDesktop::minimize(const std::string& label) { WITH_WINDOW(label, w->minimized = true; w->focused = false); }
void HeadlessDesktop::set_position(const std::string& label, LogicalPosition p) { WITH_WINDOW(label, w->position = p); }
void HeadlessDesktop::set_size(const std::string& label, LogicalSize s) { WITH_WINDOW(label, w->size = s); }
void HeadlessDesktop::set_title(const std::string& label, const std::string& t) { WITH_WINDOW(label, w->title = t); }
void HeadlessDesktop::set_always_on_top(const std::string& label, bool on) { WITH_WINDOW(label, w->always_on_top = on); }
void HeadlessDesktop::set_decorations(const std::string& label, bool on) { WITH_WINDOW(label, w->decorations = on); }
void HeadlessDesktop::set_skip_taskbar(const std::string& label, bool on) { WITH_WINDOW(label, w->skip_taskbar = on); }
void HeadlessDesktop::set_ignore_cursor_events(const std::string& label, bool i) { WITH_WINDOW(label, w->ignore_cursor = i); }
void HeadlessDesktop::set_level_meter(const std::string& label, const std::optional<LevelMeter>& meter) {
    WITH_WINDOW(label, w->level_meter = meter);
}
void HeadlessDesktop::set_focusable(const std::string& label, bool f) { WITH_WINDOW(label, w->focusable = f); }
void HeadlessDesktop::begin_move_drag(const std::string& label) { WITH_WINDOW(label, ++w->move_drags); }
// A message for an unknown window or a page not loaded yet is lost, not kept for later. The
// waiters are woken in either case and simply look again.
void HeadlessDesktop::deliver(const std::string& label, const std::string& text) {
    {
        std::lock_guard lock(m_mutex);
        if (auto* w = find(label); w && w->page_loaded) w->inbox.push_back(text);
    }
    m_cv.notify_all();
}
#undef WITH_WINDOW

bool HeadlessDesktop::is_visible(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w && w->visible;
}
bool HeadlessDesktop::is_minimized(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w && w->minimized;
}
bool HeadlessDesktop::is_focused(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w && w->focused;
}
std::optional<LogicalPosition> HeadlessDesktop::position(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->position;
}
std::optional<LogicalSize> HeadlessDesktop::size(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    if (!w) return std::nullopt;
    return w->size;
}
// Answers 0 for an unknown label; real ids count up from 0x100001, so the two cannot be confused.
std::uint64_t HeadlessDesktop::native_id(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w ? w->native_id : 0;
}

std::vector<Monitor> HeadlessDesktop::monitors() const {
    std::lock_guard lock(m_mutex);
    return m_monitors;
}
std::optional<std::pair<std::int32_t, std::int32_t>> HeadlessDesktop::cursor_position() const {
    std::lock_guard lock(m_mutex);
    return m_cursor;
}

// A second tray with the same id replaces the first whole, whereas the setters below change one
// part and ignore an unknown id.
bool HeadlessDesktop::create_tray(const TrayIcon& icon) {
    std::lock_guard lock(m_mutex);
    m_trays[icon.id] = icon;
    return true;
}
void HeadlessDesktop::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_trays.find(id); it != m_trays.end()) it->second.tooltip = tooltip;
}
void HeadlessDesktop::set_tray_icon(const std::string& id, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                    std::uint32_t height) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_trays.find(id); it != m_trays.end()) {
        it->second.rgba = rgba;
        it->second.width = width;
        it->second.height = height;
    }
}
void HeadlessDesktop::set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_trays.find(id); it != m_trays.end()) it->second.menu = menu;
}
bool HeadlessDesktop::open_external(const std::string& url_or_path) {
    std::lock_guard lock(m_mutex);
    // The request is recorded even when the test has set the result to false, so opened() lists
    // failed attempts too.
    m_opened.push_back(url_or_path);
    return m_open_ok;
}

// ---- test side ----

void HeadlessDesktop::page_post(const std::string& label, bool own_origin, const std::string& text) {
    post([this, label, own_origin, text] {
        if (m_events.on_page_message) m_events.on_page_message(label, own_origin, text);
    });
}
void HeadlessDesktop::request_close(const std::string& label) {
    post([this, label] {
        // The window closes when there is no handler or the handler answers false; only true keeps
        // it.
        bool keep = m_events.on_close_requested && m_events.on_close_requested(label);
        if (!keep) destroy_window(label);
    });
}
bool HeadlessDesktop::takes_file_drops(const std::string& label) const {
    const auto* w = find(label);
    return w && w->options.file_drop;
}
void HeadlessDesktop::drag_files_over(const std::string& label, FileDrag drag) {
    post([this, label, drag = std::move(drag)] {
        if (takes_file_drops(label) && m_events.on_file_drag_enter) m_events.on_file_drag_enter(label, drag);
    });
}
void HeadlessDesktop::drag_files_away(const std::string& label) {
    post([this, label] {
        if (takes_file_drops(label) && m_events.on_file_drag_leave) m_events.on_file_drag_leave(label);
    });
}
void HeadlessDesktop::drop_files(const std::string& label, std::vector<std::string> paths, LogicalPosition at) {
    // The paths are packed up at the call, but whether the window takes drops is decided when the
    // task runs, so earlier queued tasks can still affect the outcome.
    post([this, label, drop = FileDrag{std::move(paths), at}] {
        if (takes_file_drops(label) && m_events.on_files_dropped) m_events.on_files_dropped(label, drop);
    });
}
void HeadlessDesktop::click_tray(const std::string& id) {
    post([this, id] {
        if (m_events.on_tray_click) m_events.on_tray_click(id);
    });
}
void HeadlessDesktop::click_menu(const std::string& tray_id, const std::string& item_id) {
    post([this, tray_id, item_id] {
        if (m_events.on_menu_item) m_events.on_menu_item(tray_id, item_id);
    });
}
void HeadlessDesktop::send_quit_signal() {
    post([this] {
        if (m_events.on_quit_signal) m_events.on_quit_signal();
    });
}
// Must not be called from the loop thread: it would wait for a task that cannot start until the
// wait is over.
void HeadlessDesktop::sync(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    f.wait();
}

std::optional<HeadlessDesktop::WindowModel> HeadlessDesktop::window_model(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    if (!w) return std::nullopt;
    return *w;
}
// Two windows with a process of their own and three sharing ones give 2 + 1 = 3; no windows give
// 0.
std::size_t HeadlessDesktop::web_processes() const {
    std::lock_guard lock(m_mutex);
    std::size_t own = 0;
    bool shared = false;
    for (const auto& [label, w] : m_windows) {
        if (w.options.shared_web_process)
            shared = true;
        else
            ++own;
    }
    return own + (shared ? 1 : 0);
}
std::vector<std::string> HeadlessDesktop::inbox(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto* w = find(label);
    return w ? w->inbox : std::vector<std::string>{};
}
void HeadlessDesktop::clear_inboxes() {
    std::lock_guard lock(m_mutex);
    for (auto& [label, w] : m_windows) w.inbox.clear();
}
// Messages already in the inbox count, so one that arrived before the call is found at once. The
// oldest match is copied and stays in the inbox, so a repeated call finds it again unless
// clear_inboxes() ran between. The window need not exist yet when the wait begins; nullopt means
// the time ran out.
std::optional<std::string> HeadlessDesktop::wait_for_message(const std::string& label, const std::string& fragment,
                                                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    m_cv.wait_for(lock, timeout, [&] {
        auto* w = find(label);
        if (!w) return false;
        for (auto& m : w->inbox)
            if (m.find(fragment) != std::string::npos) {
                found = m;
                return true;
            }
        return false;
    });
    return found;
}
std::optional<TrayIcon> HeadlessDesktop::tray_model(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    if (it == m_trays.end()) return std::nullopt;
    return it->second;
}
std::vector<std::string> HeadlessDesktop::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}
void HeadlessDesktop::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
}
void HeadlessDesktop::set_cursor(std::optional<std::pair<std::int32_t, std::int32_t>> position) {
    std::lock_guard lock(m_mutex);
    m_cursor = position;
}
void HeadlessDesktop::set_open_external_result(bool ok) {
    std::lock_guard lock(m_mutex);
    m_open_ok = ok;
}
bool HeadlessDesktop::running() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}
// Waits for a loop that is running now; one that has already ended does not satisfy it.
void HeadlessDesktop::wait_running() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_running; });
}

}  // namespace vesk::platform
