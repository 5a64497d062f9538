#include "platform/linux/x11_window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>
#include "platform/linux/x11_errors.h"
#include "util/unicode_class.h"

namespace vesk::platform {
namespace {

// ---- process-wide X error handling ----------------------------------------
// Xlib reports errors (BadWindow for a window that closed a moment ago)
// through one process-wide handler whose default ends the process. Ours
// swallows the errors of this facility's connections and hands every other
// display's errors to the handler that was there before.


// ---- text ------------------------------------------------------------------


// The bytes as UTF-8, every malformed sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t pos = 0; pos < in.size();) {
        const auto c = vesk_lib::text::utf8_char_at(in, pos);
        vesk_lib::text::push_utf8(out, c.cp);
        pos += c.length;
    }
    return out;
}

std::string window_latin1_to_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) vesk_lib::text::push_utf8(out, c);
    return out;
}

// A process's executable path; a binary replaced by an update keeps
// running under its old name, which /proc marks.
std::expected<std::string, std::string> read_process_exe(std::uint32_t process_id) {
    if (process_id == 0) return std::unexpected(std::string("no process"));
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process_id) + "/exe", ec).string();
    if (ec) return std::unexpected(ec.message());
    constexpr std::string_view k_deleted = " (deleted)";
    if (path.ends_with(k_deleted)) path.resize(path.size() - k_deleted.size());
    return path;
}

// ---- the watch of the window in front ---------------------------------------

// A connection of its own that selects the root window's property changes
// and sleeps in poll() on it: the window manager's update of
// _NET_ACTIVE_WINDOW wakes it, and nothing else that often. An eventfd
// carries the stop request into the same poll().
class X11ForegroundWatch final : public ForegroundWatch {
public:
    X11ForegroundWatch(Display* display, int wake_fd) : m_display(display), m_wake_fd(wake_fd) {
        adopt_x_display(m_display);
        m_net_active_window = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
        // The selection is in place before the caller's first look.
        XSync(m_display, False);
    }

    ~X11ForegroundWatch() override {
        release_x_display(m_display);
        XCloseDisplay(m_display);
        ::close(m_wake_fd);
    }

    bool wait_for_change(const std::stop_token& stop) override {
        const std::stop_callback wake(stop, [this] {
            const std::uint64_t one = 1;
            (void)!::write(m_wake_fd, &one, sizeof one);
        });
        for (;;) {
            if (stop.stop_requested()) return false;
            bool changed = false;
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == PropertyNotify && event.xproperty.atom == m_net_active_window) changed = true;
            }
            if (changed) return true;
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return !stop.stop_requested();
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(m_wake_fd, &count, sizeof count);
            }
        }
    }

private:
    Display* m_display;
    int m_wake_fd;
    Atom m_net_active_window = None;
};

// ---- the watch of the pointer ----------------------------------------------

// A connection of its own that selects raw motion and raw button presses on
// the root window, which the server sends for every movement and click of a
// pointing device whichever window is under the pointer, and the root
// window's own changes of size. Nothing reads it between waits: the caller
// drains it with forget() while it is awake anyway, so a moving pointer
// costs no wake-ups of its own. A pointer that a program warps sends no raw
// events; it is seen at the next click or movement, or at the caller's
// limit.
class X11PointerWatch final : public PointerWatch {
public:
    X11PointerWatch(Display* display, int wake_fd, int xi_opcode)
        : m_display(display), m_wake_fd(wake_fd), m_xi_opcode(xi_opcode) {
        adopt_x_display(m_display);
        const Window root = DefaultRootWindow(m_display);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XISetMask(bits, XI_RawButtonPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(m_display, root, &mask, 1);
        XSelectInput(m_display, root, StructureNotifyMask);
        // The selection is in place before the caller's first look.
        XSync(m_display, False);
    }

    ~X11PointerWatch() override {
        release_x_display(m_display);
        XCloseDisplay(m_display);
        ::close(m_wake_fd);
    }

    void forget() override { (void)drain(); }

    bool wait_for_motion(std::chrono::milliseconds limit, const std::stop_token& stop) override {
        const std::stop_callback wake(stop, [this] {
            const std::uint64_t one = 1;
            (void)!::write(m_wake_fd, &one, sizeof one);
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (stop.stop_requested()) return false;
            if (drain()) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(m_wake_fd, &count, sizeof count);
            }
        }
    }

private:
    // Reads every event that has come; true when one tells of a movement or
    // a change of the screen.
    bool drain() {
        bool moved = false;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ConfigureNotify) moved = true;
            if (event.type == GenericEvent && event.xcookie.extension == m_xi_opcode &&
                (event.xcookie.evtype == XI_RawMotion || event.xcookie.evtype == XI_RawButtonPress))
                moved = true;
        }
        return moved;
    }

    Display* m_display;
    int m_wake_fd;
    int m_xi_opcode;
};

// ---- the facility ----------------------------------------------------------

// Longest property read, in 32-bit units: a title far longer than anyone
// reads is cut here.
constexpr long k_max_property_longs = 16 * 1024;
constexpr long k_source_pager = 2;
constexpr unsigned long k_iconic_state = 3;  // WM_STATE's IconicState

class X11WindowSystem final : public WindowSystem {
public:
    explicit X11WindowSystem(Display* display) : m_display(display) {
        adopt_x_display(m_display);
        const char* names[] = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING",
                               "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "WM_STATE", "_VESK_TIMESTAMP"};
        Atom atoms[std::size(names)];
        XInternAtoms(m_display, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
        m_net_active_window = atoms[0];
        m_net_wm_pid = atoms[1];
        m_net_wm_name = atoms[2];
        m_utf8_string = atoms[3];
        m_net_wm_state = atoms[4];
        m_net_wm_state_hidden = atoms[5];
        m_wm_state = atoms[6];
        m_timestamp_property = atoms[7];
        m_root = DefaultRootWindow(m_display);
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        m_time_window = XCreateWindow(m_display, m_root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                      CopyFromParent, CWEventMask, &attrs);
        XSync(m_display, False);
    }

    ~X11WindowSystem() override {
        {
            std::lock_guard lock(m_mutex);
            XDestroyWindow(m_display, m_time_window);
            XSync(m_display, False);
        }
        release_x_display(m_display);
        XCloseDisplay(m_display);
    }

    std::optional<TopLevelWindow> foreground_window() override {
        std::lock_guard lock(m_mutex);
        auto active = window_property(m_root, m_net_active_window, XA_WINDOW);
        if (!active || active->format != 32 || active->longs.empty() || active->longs[0] == None) return std::nullopt;
        const auto window = static_cast<Window>(active->longs[0]);
        TopLevelWindow top;
        top.handle = static_cast<std::int64_t>(window);
        if (auto pid = window_property(window, m_net_wm_pid, XA_CARDINAL);
            pid && pid->format == 32 && !pid->longs.empty())
            top.process_id = static_cast<std::uint32_t>(pid->longs[0]);
        top.title = title_of(window);
        top.class_name = class_of(window);
        return top;
    }

    bool window_exists(std::int64_t handle) override {
        std::lock_guard lock(m_mutex);
        return exists(handle);
    }

    bool is_minimized(std::int64_t handle) override {
        std::lock_guard lock(m_mutex);
        if (!exists(handle)) return false;
        return iconic(static_cast<Window>(handle));
    }

    void restore_window(std::int64_t handle) override {
        std::lock_guard lock(m_mutex);
        if (!exists(handle)) return;
        // Mapping an iconic window asks the window manager for its normal state.
        XMapRaised(m_display, static_cast<Window>(handle));
        XSync(m_display, False);
    }

    bool activate_window(std::int64_t handle) override {
        std::lock_guard lock(m_mutex);
        if (!exists(handle)) return false;
        const auto window = static_cast<Window>(handle);
        Window current = None;
        if (auto active = window_property(m_root, m_net_active_window, XA_WINDOW);
            active && active->format == 32 && !active->longs.empty())
            current = static_cast<Window>(active->longs[0]);

        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.serial = 0;
        event.xclient.send_event = True;
        event.xclient.display = m_display;
        event.xclient.window = window;
        event.xclient.message_type = m_net_active_window;
        event.xclient.format = 32;
        event.xclient.data.l[0] = k_source_pager;
        event.xclient.data.l[1] = static_cast<long>(server_time());
        event.xclient.data.l[2] = static_cast<long>(current);
        const Status sent = XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                                       &event);
        XSync(m_display, False);
        return sent != 0;
    }

    std::expected<std::string, std::string> process_image_path(std::uint32_t process_id) override {
        return read_process_exe(process_id);
    }

    std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

    std::unique_ptr<ForegroundWatch> watch_foreground() override {
        Display* display = nullptr;
        {
            std::lock_guard lock(m_mutex);
            display = XOpenDisplay(DisplayString(m_display));
        }
        if (!display) return nullptr;
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            XCloseDisplay(display);
            return nullptr;
        }
        return std::make_unique<X11ForegroundWatch>(display, wake_fd);
    }

    std::unique_ptr<PointerWatch> watch_pointer() override {
        Display* display = nullptr;
        {
            std::lock_guard lock(m_mutex);
            display = XOpenDisplay(DisplayString(m_display));
        }
        if (!display) return nullptr;
        // Raw events came with XInput 2.0; a client of 2.1 or later gets
        // them also while another client grabs the pointer.
        int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(display, &major, &minor) != Success || major < 2) {
            XCloseDisplay(display);
            return nullptr;
        }
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            XCloseDisplay(display);
            return nullptr;
        }
        return std::make_unique<X11PointerWatch>(display, wake_fd, opcode);
    }

private:
    struct Property {
        Atom type = None;
        int format = 0;
        std::vector<unsigned long> longs;  // format 32 (Xlib hands these out as longs)
        std::string bytes;                 // format 8
    };

    // Reads a property of the wanted type (AnyPropertyType for any); nothing
    // when it is missing, of another type or the window is gone.
    std::optional<Property> window_property(Window window, Atom property, Atom type) {
        Atom actual_type = None;
        int actual_format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(m_display, window, property, 0, k_max_property_longs, False, type,
                                              &actual_type, &actual_format, &items, &after, &data);
        if (status != Success) return std::nullopt;
        Property out;
        out.type = actual_type;
        out.format = actual_format;
        if (data && actual_type != None) {
            if (actual_format == 32) {
                auto* values = reinterpret_cast<unsigned long*>(data);
                out.longs.assign(values, values + items);
            } else if (actual_format == 8) {
                out.bytes.assign(reinterpret_cast<char*>(data), items);
            }
        }
        if (data) XFree(data);
        if (actual_type == None) return std::nullopt;
        return out;
    }

    std::string title_of(Window window) {
        if (auto name = window_property(window, m_net_wm_name, m_utf8_string); name && name->format == 8)
            return valid_utf8(name->bytes);
        XTextProperty text{};
        if (!XGetWMName(m_display, window, &text) || !text.value) return {};
        std::string out;
        const std::string_view raw(reinterpret_cast<char*>(text.value), text.nitems);
        if (text.format == 8 && text.encoding == XA_STRING) {
            out = window_latin1_to_utf8(raw);
        } else if (text.format == 8 && text.encoding == m_utf8_string) {
            out = valid_utf8(raw);
        } else {
            // COMPOUND_TEXT and the like: Xlib converts them.
            char** list = nullptr;
            int count = 0;
            if (Xutf8TextPropertyToTextList(m_display, &text, &list, &count) >= Success && list) {
                for (int i = 0; i < count; ++i) out += list[i];
                XFreeStringList(list);
            }
            out = valid_utf8(out);
        }
        XFree(text.value);
        return out;
    }

    std::string class_of(Window window) {
        XClassHint hint{};
        if (!XGetClassHint(m_display, window, &hint)) return {};
        std::string out = hint.res_class ? valid_utf8(hint.res_class) : std::string();
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    bool exists(std::int64_t handle) {
        // X resource ids are 29-bit numbers; anything else names no window.
        if (handle <= 0 || handle > 0x1FFFFFFF) return false;
        XWindowAttributes attrs{};
        return XGetWindowAttributes(m_display, static_cast<Window>(handle), &attrs) != 0;
    }

    bool iconic(Window window) {
        if (auto state = window_property(window, m_net_wm_state, XA_ATOM); state && state->format == 32)
            for (auto atom : state->longs)
                if (atom == m_net_wm_state_hidden) return true;
        if (auto state = window_property(window, m_wm_state, m_wm_state);
            state && state->format == 32 && !state->longs.empty())
            return state->longs[0] == k_iconic_state;
        return false;
    }

    // The server's current time: a zero-length append to a property of our
    // own window comes back as a PropertyNotify stamped with it.
    Time server_time() {
        unsigned char nothing = 0;
        XChangeProperty(m_display, m_time_window, m_timestamp_property, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XEvent event;
        XIfEvent(
            m_display, &event,
            [](Display*, XEvent* e, XPointer arg) -> Bool {
                auto* self = reinterpret_cast<X11WindowSystem*>(arg);
                return e->type == PropertyNotify && e->xproperty.window == self->m_time_window &&
                       e->xproperty.atom == self->m_timestamp_property;
            },
            reinterpret_cast<XPointer>(this));
        return event.xproperty.time;
    }

    std::mutex m_mutex;
    Display* m_display;
    Window m_root = None;
    Window m_time_window = None;
    Atom m_net_active_window = None;
    Atom m_net_wm_pid = None;
    Atom m_net_wm_name = None;
    Atom m_utf8_string = None;
    Atom m_net_wm_state = None;
    Atom m_net_wm_state_hidden = None;
    Atom m_wm_state = None;
    Atom m_timestamp_property = None;
};

}  // namespace

std::shared_ptr<WindowSystem> make_x11_window_system(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) return nullptr;
    return std::make_shared<X11WindowSystem>(display);
}

}  // namespace vesk::platform
