/*
 * Runs the application around one AppCore, which handles, windows and trays share. Builder::build
 * fills the core, sets up plug-ins, creates windows and calls the setup hook; App::run then drives
 * the desktop's loop until request_exit ends it. A page's message is parsed, sent to a plug-in or
 * the application's handler, and answered through a Resolver that encodes JSON and delivers it to
 * the same window. Desktop work goes to the main thread by on_main, which does not wait for it
 * when called from elsewhere, or by query, which does. Managed state and tray menus have a mutex
 * each.
 */
#include "shell/app.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "logging.h"
#include "shell/process_args.h"
#include "shell/runtime.h"

namespace vesk::shell {
namespace log = vesk_lib::log;
namespace {

constexpr std::string_view k_log_target = "vesk::shell";
constexpr std::string_view k_plugin_prefix = "plugin:";

// Carries raw bytes through JSON, which has no type for them. Sodium's length counts the closing
// NUL: 3 bytes need 5 characters of room, and 4 remain after the resize.
std::string base64_encode(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
    // Four characters hold at most three bytes, and the extra three cover a remainder: 8
    // characters get 9 bytes of room and decode to 6 at most.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    // With no characters to ignore and no end pointer, sodium fails on a stray character or unread
    // rest instead of answering the part before it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The paths in the system's order and the pointer in the window's logical pixels.
Json file_drag_payload(const platform::FileDrag& drag) {
    return Json{{"paths", drag.paths}, {"position", {{"x", drag.position.x}, {"y", drag.position.y}}}};
}

}  // namespace

// The page matches the answer to its call by id and reads ok first; value, bytes and error are
// alternatives, and bytes travel as base64.
std::string encode_answer(std::uint32_t id, const Answer& answer) {
    Json msg = Json::object();
    msg["type"] = "answer";
    msg["id"] = id;
    switch (answer.kind) {
        case Answer::Kind::Value:
            msg["ok"] = true;
            msg["value"] = answer.value;
            break;
        case Answer::Kind::Bytes:
            msg["ok"] = true;
            msg["bytes"] = base64_encode(answer.bytes);
            break;
        case Answer::Kind::Error:
            msg["ok"] = false;
            msg["error"] = answer.value;
            break;
    }
    // The replace handler puts U+FFFD where a string holds invalid UTF-8. The default handler
    // would throw, and the page would wait for an answer that never comes.
    return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A null payload is kept as an explicit null, so the payload key is present in every event.
std::string encode_event(const std::string& event, const Json& payload) {
    Json msg = Json::object();
    msg["type"] = "event";
    msg["event"] = event;
    msg["payload"] = payload;
    return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- AppCore: the state behind every handle ----

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    std::shared_ptr<platform::Desktop> desktop;
    std::shared_ptr<const Context> context;
    Paths paths;
    std::unique_ptr<Runtime> runtime;
    std::vector<std::shared_ptr<Plugin>> plugins;
    InvokeHandler invoke;
    TrayHandler tray_handler;
    MenuHandler menu_handler;
    RunEventHandler run_handler;

    // Guards states for the length of one map access.
    std::mutex state_mutex;
    // One object per type, with its type erased. Entries are added but never replaced or removed.
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Guards tray_menus. It is released before the desktop is called, because on_main may run the
    // task at once on this same thread.
    std::mutex tray_mutex;
    // Our copy of each tray's menu by tray id. Edits are made here first, then the whole list goes
    // to the desktop.
    std::map<std::string, std::vector<platform::MenuItem>> tray_menus;

    // Written on the main thread before the loop is told to quit, and read by App::run after the
    // loop has returned.
    int exit_code = 0;
    // Set once an exit request has gone through; later requests are then ignored, so Exit is
    // dispatched once.
    bool exiting = false;

    // Works only while a shared_ptr owns the core, as build arranges; the handle then keeps the
    // core alive.
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Runs `task` on the main thread: now when already there, else posted.
    void on_main(std::function<void()> task) {
        // A task run at once on the main thread overtakes those already queued by other threads,
        // so order between threads is not kept.
        if (desktop->on_main_thread())
            task();
        else
            desktop->post(std::move(task));
    }

    // Runs a query on the main thread and waits for its answer.
    template <class T>
    T query(std::function<T()> fn) {
        // The main thread must not wait here: the task it waited for could only run on itself. For
        // the same reason a caller on another thread must hold no lock that the main thread may
        // need.
        if (desktop->on_main_thread()) return fn();
        // A std::promise cannot be copied; sharing it keeps the lambda copyable, as a
        // std::function requires.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        desktop->post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        return future.get();
    }

    // Plug-ins hear the event in the order they were added, the application's handler last. All
    // get the same object, and one that prevents it does not stop the others from seeing it; the
    // caller reads prevented() afterwards.
    void dispatch_run_event(RunEvent& ev) {
        AppHandle h = handle();
        for (auto& p : plugins) p->on_run_event(h, ev);
        // Empty until App::run sets it, so events before that reach the plug-ins only.
        if (run_handler) run_handler(h, ev);
    }

    // Main thread. A request that run events do not hold back ends the loop.
    void request_exit(int code) {
        if (exiting) return;
        RunEvent req;
        req.kind = RunEvent::Kind::ExitRequested;
        req.code = code;
        dispatch_run_event(req);
        // exiting is still false here, so a later request asks again: after a prevented exit with
        // code 0, a request with code 3 can still end the loop with 3.
        if (req.prevented()) return;
        // Set before Exit is dispatched, so that another exit requested by a listener changes
        // neither the code nor the course of this one.
        exiting = true;
        exit_code = code;
        RunEvent ev;
        ev.kind = RunEvent::Kind::Exit;
        dispatch_run_event(ev);
        desktop->quit_loop();
    }

    // May be called from any thread, as command answers are; the task holds the desktop and its
    // own copy of the text, not the core.
    void deliver(const std::string& label, std::string text) {
        on_main([d = desktop, label, text = std::move(text)] { d->deliver(label, text); });
    }

    Resolver make_resolver(const std::string& label, const std::string& command, std::uint32_t id) {
        // The resolver does not keep the core alive. An answer that comes after the core is gone
        // is dropped.
        std::weak_ptr<AppCore> weak = weak_from_this();
        return Resolver(command, id, [weak, label](std::uint32_t call_id, Answer answer) {
            if (auto core = weak.lock()) core->deliver(label, encode_answer(call_id, answer));
        });
    }

    void handle_page_message(const std::string& label, bool own_origin, const std::string& text) {
        // The false turns off exceptions: text that is not JSON gives a discarded value, which the
        // next test catches. That test also checks for an object before value(), which throws on
        // anything else.
        Json msg = Json::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || msg.value("type", "") != "invoke") {
            log::warn(k_log_target, "[shell] ignoring a malformed message from window {}", label);
            return;
        }
        auto id_it = msg.find("id");
        auto cmd_it = msg.find("cmd");
        // The id must fit 32 bits without change: -1 and 1.5 are not unsigned integers, and
        // 4294967296 would wrap to 0 and answer another call. Such a message is only logged, since
        // there is no sound id to answer to.
        if (id_it == msg.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() > UINT32_MAX ||
            cmd_it == msg.end() || !cmd_it->is_string()) {
            log::warn(k_log_target, "[shell] ignoring a call without id or name from window {}", label);
            return;
        }
        const auto id = static_cast<std::uint32_t>(id_it->get<std::uint64_t>());
        const std::string command = cmd_it->get<std::string>();

        // The resolver is made before the payload is read, so that every refusal from here on
        // reaches the page as an error answer.
        Invocation call{handle(), label, {}, command, Payload(), make_resolver(label, command, id), {}};
        // bytes takes precedence over args when a message has both, and headers are read only
        // along with bytes. With neither, the payload stays as Payload() makes it.
        if (auto b = msg.find("bytes"); b != msg.end()) {
            // A value that is not a string is treated like base64 that does not decode: the call
            // is rejected and no command runs.
            auto raw = b->is_string() ? base64_decode(b->get<std::string>()) : std::nullopt;
            if (!raw) {
                call.resolver.reject("invalid bytes payload");
                return;
            }
            call.payload = Payload::bytes(std::move(*raw));
            if (auto h = msg.find("headers"); h != msg.end() && h->is_object())
                for (auto& [k, v] : h->items())
                    if (v.is_string()) call.headers.emplace_back(k, v.get<std::string>());
        } else if (auto a = msg.find("args"); a != msg.end()) {
            call.payload = Payload(*a);
        }

        // Plug-in commands branch off before the origin test below, because their permission
        // depends on window, origin and operation together.
        if (command.starts_with(k_plugin_prefix)) {
            route_plugin(label, own_origin, std::move(call));
            return;
        }
        // The application's own commands are for the application's own pages only.
        if (!own_origin) {
            call.resolver.reject(not_allowed_text(command));
            return;
        }
        // Copied because call is moved into the handler, while a false result still has to be
        // answered here. A handler that returns true takes over the answer; nothing is sent for it
        // here.
        Resolver resolver = call.resolver;
        bool handled = invoke && invoke(std::move(call));
        if (!handled) resolver.reject(not_found_text(command));
    }

    void route_plugin(const std::string& label, bool own_origin, Invocation call) {
        // Splits at the first bar: "plugin:a|b|c" gives family "a" and operation "b|c". Without a
        // bar the operation is empty, so "plugin:a" is checked as "a|".
        const std::string rest = call.command.substr(k_plugin_prefix.size());
        const auto bar = rest.find('|');
        const std::string family = bar == std::string::npos ? rest : rest.substr(0, bar);
        const std::string op = bar == std::string::npos ? "" : rest.substr(bar + 1);
        // Checked before the plug-in is looked up, so a command that is not allowed gets the same
        // refusal whether or not such a plug-in exists.
        if (!context->capability.allows(label, own_origin, family + "|" + op)) {
            call.resolver.reject(not_allowed_text(call.command));
            return;
        }
        for (auto& p : plugins) {
            if (p->name() != family) continue;
            // call is not moved here, since a plug-in that answers false leaves the rejection
            // below to use its resolver. Only the first plug-in of that name is asked, so names
            // must be unique.
            if (p->invoke(handle(), op, call)) return;
            break;
        }
        call.resolver.reject(not_found_text(call.command));
    }

    platform::DesktopEvents events() {
        // The core owns the desktop, which is given these callbacks; strong references in them
        // would form a cycle that keeps both alive.
        std::weak_ptr<AppCore> weak = weak_from_this();
        platform::DesktopEvents ev;
        ev.on_page_message = [weak](const std::string& label, bool own, const std::string& text) {
            if (auto c = weak.lock()) c->handle_page_message(label, own, text);
        };
        // True means a listener held the close back. Without a core nobody can object, so the
        // answer is false.
        ev.on_close_requested = [weak](const std::string& label) {
            auto c = weak.lock();
            if (!c) return false;
            RunEvent re;
            re.kind = RunEvent::Kind::CloseRequested;
            re.label = label;
            c->dispatch_run_event(re);
            return re.prevented();
        };
        // The page hears of files dragged over its window; what a drop
        // adds is the run event's business.
        ev.on_file_drag_enter = [weak](const std::string& label, const platform::FileDrag& drag) {
            if (auto c = weak.lock()) c->deliver(label, encode_event("drag-enter", file_drag_payload(drag)));
        };
        ev.on_file_drag_leave = [weak](const std::string& label) {
            if (auto c = weak.lock()) c->deliver(label, encode_event("drag-leave", nullptr));
        };
        ev.on_files_dropped = [weak](const std::string& label, const platform::FileDrag& drop) {
            auto c = weak.lock();
            if (!c) return;
            // The page's event is handed over before the run event is dispatched, so anything
            // listeners emit in response is sent after it.
            c->deliver(label, encode_event("drag-drop", file_drag_payload(drop)));
            RunEvent re;
            re.kind = RunEvent::Kind::FilesDropped;
            re.label = label;
            re.paths = drop.paths;
            c->dispatch_run_event(re);
        };
        ev.on_asset_request = [weak](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
            auto c = weak.lock();
            if (!c || !c->context->assets) return std::nullopt;
            return c->serve_asset(path);
        };
        ev.on_external_link = [weak](const std::string&, const std::string& url) {
            auto c = weak.lock();
            // A link the capability does not allow is dropped without a word to the page.
            if (c && c->context->capability.opener_allows(url)) c->desktop->open_external(url);
        };
        ev.on_tray_click = [weak](const std::string& id) {
            auto c = weak.lock();
            if (c && c->tray_handler) c->tray_handler(c->handle(), id);
        };
        // The handler gets the item's id alone, so ids must differ wherever items mean different
        // things.
        ev.on_menu_item = [weak](const std::string&, const std::string& item) {
            auto c = weak.lock();
            if (c && c->menu_handler) c->menu_handler(c->handle(), item);
        };
        // Takes the same way as any exit request with code 0, so a listener can hold it back.
        ev.on_quit_signal = [weak] {
            if (auto c = weak.lock()) c->request_exit(0);
        };
        return ev;
    }

    std::optional<std::pair<std::string, std::string>> serve_asset(const std::string& path);
};

}  // namespace vesk::shell

#include "shell/assets.h"

namespace vesk::shell {

namespace {
std::vector<std::string>& args_slot() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

// Copies the arguments for a later restart. There is no lock, so call it before other threads read
// them; if it is never called, App::run returns the restart code instead of starting again.
void set_process_args(int argc, char** argv) {
    args_slot().assign(argv, argv + argc);
}
const std::vector<std::string>& process_args() { return args_slot(); }

std::optional<std::pair<std::string, std::string>> AppCore::serve_asset(const std::string& path) {
    // The caller must have checked that assets is set, as the asset callback does.
    auto asset = context->assets->get(path);
    if (!asset) return std::nullopt;
    return std::make_pair(std::move(asset->bytes), std::move(asset->content_type));
}

// ---- Window ----

void Window::show() const { m_core->on_main([d = m_core->desktop, l = m_label] { d->show(l); }); }
// The window's setters capture the desktop and the label, not the Window, so a queued task stays
// valid after the Window object is gone. Off the main thread they return before the change is
// made.
void Window::hide() const { m_core->on_main([d = m_core->desktop, l = m_label] { d->hide(l); }); }
void Window::set_focus() const { m_core->on_main([d = m_core->desktop, l = m_label] { d->focus(l); }); }
void Window::unminimize() const { m_core->on_main([d = m_core->desktop, l = m_label] { d->unminimize(l); }); }
void Window::minimize() const { m_core->on_main([d = m_core->desktop, l = m_label] { d->minimize(l); }); }
void Window::set_position(platform::LogicalPosition p) const {
    m_core->on_main([d = m_core->desktop, l = m_label, p] { d->set_position(l, p); });
}
void Window::set_size(platform::LogicalSize s) const {
    m_core->on_main([d = m_core->desktop, l = m_label, s] { d->set_size(l, s); });
}
void Window::set_title(const std::string& title) const {
    m_core->on_main([d = m_core->desktop, l = m_label, title] { d->set_title(l, title); });
}
void Window::set_always_on_top(bool on) const {
    m_core->on_main([d = m_core->desktop, l = m_label, on] { d->set_always_on_top(l, on); });
}
void Window::set_decorations(bool on) const {
    m_core->on_main([d = m_core->desktop, l = m_label, on] { d->set_decorations(l, on); });
}
void Window::set_skip_taskbar(bool on) const {
    m_core->on_main([d = m_core->desktop, l = m_label, on] { d->set_skip_taskbar(l, on); });
}
void Window::set_ignore_cursor_events(bool ignore) const {
    m_core->on_main([d = m_core->desktop, l = m_label, ignore] { d->set_ignore_cursor_events(l, ignore); });
}
void Window::set_focusable(bool focusable) const {
    m_core->on_main([d = m_core->desktop, l = m_label, focusable] { d->set_focusable(l, focusable); });
}
void Window::set_level_meter(std::optional<platform::LevelMeter> meter) const {
    m_core->on_main([d = m_core->desktop, l = m_label, meter = std::move(meter)] { d->set_level_meter(l, meter); });
}
void Window::start_dragging() const {
    m_core->on_main([d = m_core->desktop, l = m_label] { d->begin_move_drag(l); });
}

// The getters wait for the main thread, so they must not be called with a lock held that it may
// want. The answer can be out of date by the time the caller uses it.
bool Window::is_visible() const {
    return m_core->query<bool>([d = m_core->desktop, l = m_label] { return d->is_visible(l); });
}
bool Window::is_minimized() const {
    return m_core->query<bool>([d = m_core->desktop, l = m_label] { return d->is_minimized(l); });
}
bool Window::is_focused() const {
    return m_core->query<bool>([d = m_core->desktop, l = m_label] { return d->is_focused(l); });
}
std::optional<platform::LogicalPosition> Window::position() const {
    return m_core->query<std::optional<platform::LogicalPosition>>(
        [d = m_core->desktop, l = m_label] { return d->position(l); });
}
std::optional<platform::LogicalSize> Window::size() const {
    return m_core->query<std::optional<platform::LogicalSize>>([d = m_core->desktop, l = m_label] { return d->size(l); });
}
std::uint64_t Window::native_id() const {
    return m_core->query<std::uint64_t>([d = m_core->desktop, l = m_label] { return d->native_id(l); });
}

// ---- Tray ----

namespace {
// Copies the menu under the lock and sends it after the inner block has released it. On the main
// thread set_tray_menu runs inside this call and would otherwise run with the mutex held.
void push_menu(const std::shared_ptr<AppCore>& core, const std::string& id) {
    std::vector<platform::MenuItem> items;
    {
        std::lock_guard lock(core->tray_mutex);
        items = core->tray_menus[id];
    }
    core->on_main([d = core->desktop, id, items = std::move(items)] { d->set_tray_menu(id, items); });
}
}  // namespace

void Tray::set_tooltip(const std::string& tooltip) const {
    m_core->on_main([d = m_core->desktop, id = m_id, tooltip] { d->set_tray_tooltip(id, tooltip); });
}
void Tray::set_icon(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) const {
    m_core->on_main([d = m_core->desktop, id = m_id, rgba = std::move(rgba), width, height] {
        d->set_tray_icon(id, rgba, width, height);
    });
}
void Tray::set_menu(std::vector<platform::MenuItem> items) const {
    {
        std::lock_guard lock(m_core->tray_mutex);
        m_core->tray_menus[m_id] = std::move(items);
    }
    push_menu(m_core, m_id);
}
std::vector<platform::MenuItem> Tray::menu() const {
    std::lock_guard lock(m_core->tray_mutex);
    return m_core->tray_menus[m_id];
}
void Tray::insert(platform::MenuItem item, std::size_t position) const {
    {
        std::lock_guard lock(m_core->tray_mutex);
        auto& items = m_core->tray_menus[m_id];
        // A position past the end appends: 10 in a menu of 3 items becomes 3. Unclamped, the
        // iterator would lie outside the vector.
        position = std::min(position, items.size());
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    }
    push_menu(m_core, m_id);
}
bool Tray::remove(const std::string& item_id) const {
    bool removed = false;
    {
        std::lock_guard lock(m_core->tray_mutex);
        auto& items = m_core->tray_menus[m_id];
        auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == item_id; });
        if (it != items.end()) {
            items.erase(it);
            removed = true;
        }
    }
    // The desktop's menu is sent anew only when something was taken out; an unknown id costs one
    // search.
    if (removed) push_menu(m_core, m_id);
    return removed;
}
bool Tray::contains(const std::string& item_id) const {
    std::lock_guard lock(m_core->tray_mutex);
    const auto& items = m_core->tray_menus[m_id];
    return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.id == item_id; });
}

// ---- AppHandle ----

bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(m_core->state_mutex);
    // emplace keeps an object already there: a second put of the same type changes nothing and
    // answers false.
    return m_core->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
    std::lock_guard lock(m_core->state_mutex);
    auto it = m_core->states.find(type);
    // The caller gets shared ownership, so the object stays valid after the lock is released.
    return it == m_core->states.end() ? nullptr : it->second;
}

// Does not return. The message also goes to stderr, because abort ends the process without the
// usual clean-up.
void AppHandle::missing_state(const char* type_name) {
    std::string message = std::string("state not managed: ") + type_name +
                          "; register it with manage() before it is used";
    log::error(k_log_target, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// Posts even from the main thread, unlike on_main, so the task runs after the current one has
// returned.
void AppHandle::run_on_main(std::function<void()> task) const { m_core->desktop->post(std::move(task)); }
bool AppHandle::on_main_thread() const { return m_core->desktop->on_main_thread(); }

bool AppHandle::has_window(const std::string& label) const {
    return m_core->query<bool>([d = m_core->desktop, label] { return d->has_window(label); });
}
// Only the moment of the check is covered: the window may close afterwards, and the Window then
// names a label without one.
std::optional<Window> AppHandle::window(const std::string& label) const {
    if (!has_window(label)) return std::nullopt;
    return Window(m_core, label);
}
std::vector<std::string> AppHandle::window_labels() const {
    return m_core->query<std::vector<std::string>>([d = m_core->desktop] { return d->window_labels(); });
}
bool AppHandle::create_window(const platform::WindowOptions& options) const {
    return m_core->query<bool>([d = m_core->desktop, options] { return d->create_window(options); });
}
std::vector<platform::Monitor> AppHandle::monitors() const {
    return m_core->query<std::vector<platform::Monitor>>([d = m_core->desktop] { return d->monitors(); });
}
std::optional<std::pair<std::int32_t, std::int32_t>> AppHandle::cursor_position() const {
    return m_core->query<std::optional<std::pair<std::int32_t, std::int32_t>>>(
        [d = m_core->desktop] { return d->cursor_position(); });
}

void AppHandle::emit(const std::string& event, const Json& payload) const {
    // Encoded once on the caller's thread; the list of windows is read later on the main thread,
    // so a window created in between gets the event too.
    std::string text = encode_event(event, payload);
    m_core->on_main([d = m_core->desktop, text] {
        for (const auto& label : d->window_labels()) d->deliver(label, text);
    });
}

void AppHandle::emit_to_shown(const std::vector<std::string>& labels, const std::string& event,
                              const Json& payload) const {
    std::string text = encode_event(event, payload);
    // Whether a window shows is tested on the main thread at delivery. One that is hidden or
    // minimised then misses the event, which is not kept for later.
    m_core->on_main([d = m_core->desktop, labels, text] {
        for (const auto& label : labels)
            if (d->has_window(label) && d->is_visible(label) && !d->is_minimized(label)) d->deliver(label, text);
    });
}

void AppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
    m_core->deliver(label, encode_event(event, payload));
}

Tray AppHandle::create_tray(const platform::TrayIcon& icon) const {
    {
        std::lock_guard lock(m_core->tray_mutex);
        // Stored before the desktop creates the tray, so that tray() finds it even while creation
        // is still queued. Using an id again replaces its stored menu.
        m_core->tray_menus[icon.id] = icon.menu;
    }
    m_core->on_main([d = m_core->desktop, icon] { d->create_tray(icon); });
    return Tray(m_core, icon.id);
}

std::optional<Tray> AppHandle::tray(const std::string& id) const {
    std::lock_guard lock(m_core->tray_mutex);
    // Answered from our own table without waiting for the main thread.
    if (!m_core->tray_menus.contains(id)) return std::nullopt;
    return Tray(m_core, id);
}

bool AppHandle::open_external(const std::string& url_or_path) const {
    return m_core->query<bool>([d = m_core->desktop, url_or_path] { return d->open_external(url_or_path); });
}

void AppHandle::exit(int code) const {
    std::weak_ptr<AppCore> weak = m_core;
    // Posted even from the main thread, so the caller returns before any exit event is dispatched.
    m_core->desktop->post([weak, code] {
        if (auto c = weak.lock()) c->request_exit(code);
    });
}

// Only a request, which listeners may hold back like any exit; the new start happens in App::run
// once the loop has ended.
void AppHandle::restart() const { exit(k_restart_code); }

Runtime& AppHandle::runtime() const { return *m_core->runtime; }
const Context& AppHandle::context() const { return *m_core->context; }
const Paths& AppHandle::paths() const { return m_core->paths; }

// ---- App and Builder ----

int App::run(RunEventHandler on_run_event) {
    // Set before Ready is posted, so the application's handler does not miss it.
    m_core->run_handler = std::move(on_run_event);
    {
        // Posted, not called, so that listeners get Ready from within the running loop.
        m_core->desktop->post([core = m_core] {
            RunEvent r;
            r.kind = RunEvent::Kind::Ready;
            core->dispatch_run_event(r);
        });
    }
    m_core->desktop->run(m_core->events());
    // Background work is shut down after the loop has ended and before execv, which would cut its
    // threads off wherever they stand.
    m_core->runtime->shutdown();
    const int code = m_core->exit_code;
    if (code == k_restart_code && !process_args().empty()) {
        std::vector<char*> argv;
        // The pointers refer to strings in the static argument list, which outlives this call.
        // execv takes char pointers but does not write through them, hence the cast.
        for (const auto& a : process_args()) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        // Reached only when execv failed, as success replaces this process.
        log::error(k_log_target, "[shell] restart failed; exiting instead");
        return 0;
    }
    return code;
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
    // This order counts: plug-ins are set up, hear run events and are searched by name in it.
    m_plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_invoke = std::move(handler);
    return *this;
}
Builder& Builder::on_tray_event(TrayHandler handler) {
    m_tray = std::move(handler);
    return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
    m_menu = std::move(handler);
    return *this;
}
Builder& Builder::paths(Paths paths) {
    m_paths = std::move(paths);
    return *this;
}
Builder& Builder::runtime_threads(unsigned workers, unsigned blocking) {
    m_workers = workers;
    m_blocking = blocking;
    return *this;
}

vesk_lib::Result<App> Builder::build(std::shared_ptr<const Context> context, std::shared_ptr<platform::Desktop> desktop) {
    // sodium_init answers 1 when it was already initialised, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return vesk_lib::fail("libsodium could not be initialised");
    auto core = std::make_shared<AppCore>();
    core->desktop = std::move(desktop);
    core->context = std::move(context);
    // Read through core, because the context parameter was moved from just above.
    core->paths = m_paths ? *m_paths : Paths::for_identifier(core->context->identity.identifier);
    core->runtime = std::make_unique<Runtime>(m_workers, m_blocking);
    core->plugins = m_plugins;
    core->invoke = m_invoke;
    core->tray_handler = m_tray;
    core->menu_handler = m_menu;

    AppHandle handle(core);
    // Set up before windows exist, so that a page's first call finds its plug-in ready. The first
    // failure stops the runtime's threads and ends the build; later plug-ins are not set up.
    for (auto& p : core->plugins) {
        if (auto s = p->setup(handle); !s) {
            core->runtime->shutdown();
            return vesk_lib::fail(fmt::format("plug-in {}: {}", p->name(), s.error()));
        }
    }
    // Calls the desktop directly, not through on_main, so build belongs on the main thread. The
    // windows come before the setup hook, which can then look them up by label.
    for (const auto& w : core->context->windows) core->desktop->create_window(w);
    if (m_setup) {
        if (auto s = m_setup(handle); !s) {
            core->runtime->shutdown();
            return vesk_lib::fail(s.error());
        }
    }
    return App(core);
}

}  // namespace vesk::shell
