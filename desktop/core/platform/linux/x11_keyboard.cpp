#include "platform/linux/x11_keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging.h"
#include "platform/own_strokes.h"
#include "util/clock.h"

// Xlib's macros (None, Status, True, ...) come after every header of ours.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace vesk::platform {
namespace {

namespace log = vesk_lib::log;

// ---- Where each key sits ----

struct KeyPlace {
    Key key;
    std::string_view xkb_name;  // the XKB name of its keycode
    int evdev;                  // its evdev code, for servers without names
};

constexpr KeyPlace k_places[] = {
    {Key::A, "AC01", 30},
    {Key::B, "AB05", 48},
    {Key::C, "AB03", 46},
    {Key::D, "AC03", 32},
    {Key::E, "AD03", 18},
    {Key::F, "AC04", 33},
    {Key::G, "AC05", 34},
    {Key::H, "AC06", 35},
    {Key::I, "AD08", 23},
    {Key::J, "AC07", 36},
    {Key::K, "AC08", 37},
    {Key::L, "AC09", 38},
    {Key::M, "AB07", 50},
    {Key::N, "AB06", 49},
    {Key::O, "AD09", 24},
    {Key::P, "AD10", 25},
    {Key::Q, "AD01", 16},
    {Key::R, "AD04", 19},
    {Key::S, "AC02", 31},
    {Key::T, "AD05", 20},
    {Key::U, "AD07", 22},
    {Key::V, "AB04", 47},
    {Key::W, "AD02", 17},
    {Key::X, "AB02", 45},
    {Key::Y, "AD06", 21},
    {Key::Z, "AB01", 44},
    {Key::Digit1, "AE01", 2},
    {Key::Digit2, "AE02", 3},
    {Key::Digit3, "AE03", 4},
    {Key::Digit4, "AE04", 5},
    {Key::Digit5, "AE05", 6},
    {Key::Digit6, "AE06", 7},
    {Key::Digit7, "AE07", 8},
    {Key::Digit8, "AE08", 9},
    {Key::Digit9, "AE09", 10},
    {Key::Digit0, "AE10", 11},
    {Key::Minus, "AE11", 12},
    {Key::Equal, "AE12", 13},
    {Key::BracketLeft, "AD11", 26},
    {Key::BracketRight, "AD12", 27},
    {Key::Semicolon, "AC10", 39},
    {Key::Quote, "AC11", 40},
    {Key::Backquote, "TLDE", 41},
    {Key::Backslash, "BKSL", 43},
    {Key::Comma, "AB08", 51},
    {Key::Period, "AB09", 52},
    {Key::Slash, "AB10", 53},
    {Key::Return, "RTRN", 28},
    {Key::Tab, "TAB", 15},
    {Key::Space, "SPCE", 57},
    {Key::Backspace, "BKSP", 14},
    {Key::Escape, "ESC", 1},
    {Key::F1, "FK01", 59},
    {Key::F2, "FK02", 60},
    {Key::F3, "FK03", 61},
    {Key::F4, "FK04", 62},
    {Key::F5, "FK05", 63},
    {Key::F6, "FK06", 64},
    {Key::F7, "FK07", 65},
    {Key::F8, "FK08", 66},
    {Key::F9, "FK09", 67},
    {Key::F10, "FK10", 68},
    {Key::F11, "FK11", 87},
    {Key::F12, "FK12", 88},
    {Key::CapsLock, "CAPS", 58},
    {Key::Delete, "DELE", 111},
    {Key::ArrowLeft, "LEFT", 105},
    {Key::ArrowRight, "RGHT", 106},
    {Key::ArrowUp, "UP", 103},
    {Key::ArrowDown, "DOWN", 108},
    {Key::Home, "HOME", 102},
    {Key::End, "END", 107},
    {Key::PageUp, "PGUP", 104},
    {Key::PageDown, "PGDN", 109},
    {Key::PrintScreen, "PRSC", 99},
    {Key::ScrollLock, "SCLK", 70},
    {Key::Pause, "PAUS", 119},
    {Key::NumLock, "NMLK", 69},
    {Key::IntlBackslash, "LSGT", 86},
    {Key::Insert, "INS", 110},
    {Key::Numpad0, "KP0", 82},
    {Key::Numpad1, "KP1", 79},
    {Key::Numpad2, "KP2", 80},
    {Key::Numpad3, "KP3", 81},
    {Key::Numpad4, "KP4", 75},
    {Key::Numpad5, "KP5", 76},
    {Key::Numpad6, "KP6", 77},
    {Key::Numpad7, "KP7", 71},
    {Key::Numpad8, "KP8", 72},
    {Key::Numpad9, "KP9", 73},
    {Key::NumpadDecimal, "KPDL", 83},
    {Key::NumpadDivide, "KPDV", 98},
    {Key::NumpadMultiply, "KPMU", 55},
    {Key::NumpadSubtract, "KPSU", 74},
    {Key::NumpadAdd, "KPAD", 78},
    {Key::NumpadEnter, "KPEN", 96},
    {Key::ControlLeft, "LCTL", 29},
    {Key::ControlRight, "RCTL", 97},
    {Key::MetaLeft, "LWIN", 125},
    {Key::MetaRight, "RWIN", 126},
    {Key::ShiftLeft, "LFSH", 42},
    {Key::ShiftRight, "RTSH", 54},
    {Key::AltLeft, "LALT", 56},
    {Key::AltGr, "RALT", 100},
    // Fn never reaches X: its evdev code lies beyond the 255 X keycodes.
};

constexpr std::size_t k_key_count = static_cast<std::size_t>(Key::AltGr) + 1;
// X keycodes are evdev codes shifted by 8 on servers that use evdev numbering.
constexpr int k_evdev_offset = 8;
constexpr int k_max_keycode = 255;

std::string chord_label(const KeyChord& chord) {
    std::string label;
    if (chord.ctrl) label += "Ctrl+";
    if (chord.meta) label += "Super+";
    if (chord.alt) label += "Alt+";
    if (chord.shift) label += "Shift+";
    label += key_name(chord.key);
    return label;
}

// ---- X errors ----
// Xlib reports errors through one process-wide handler. Ours records the
// errors of our own connections, so a request's caller can look at them
// after XSync, and hands every other connection's errors (the toolkit's)
// to the handler that was there before.

struct XErrorRecord {
    unsigned long serial = 0;
    unsigned char code = 0;
};

struct ErrorSink {
    Display* display = nullptr;
    std::vector<XErrorRecord> errors;
};

std::mutex& sinks_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<ErrorSink*>& sinks() {
    static std::vector<ErrorSink*> list;
    return list;
}
std::atomic<XErrorHandler>& previous_handler() {
    static std::atomic<XErrorHandler> handler{nullptr};
    return handler;
}

int record_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(sinks_mutex());
        for (ErrorSink* sink : sinks()) {
            if (sink->display == display) {
                sink->errors.push_back({event->serial, event->error_code});
                return 0;
            }
        }
    }
    XErrorHandler previous = previous_handler().load();
    return previous ? previous(display, event) : 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { previous_handler() = XSetErrorHandler(record_x_error); });
}

std::string x_error_text(Display* display, unsigned char code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
}

// One connection to the display, with its error log and its mutex.
class XConnection {
public:
    explicit XConnection(Display* display) { m_sink.display = display; }
    ~XConnection() {
        {
            std::lock_guard lock(sinks_mutex());
            auto& list = sinks();
            list.erase(std::remove(list.begin(), list.end(), &m_sink), list.end());
        }
        if (m_sink.display) XCloseDisplay(m_sink.display);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    void register_errors() {
        std::lock_guard lock(sinks_mutex());
        sinks().push_back(&m_sink);
    }

    Display* display() const { return m_sink.display; }
    std::mutex& mutex() { return m_mutex; }

    // The errors recorded since the last call.
    std::vector<XErrorRecord> take_errors() {
        std::lock_guard lock(sinks_mutex());
        return std::exchange(m_sink.errors, {});
    }

private:
    ErrorSink m_sink;
    std::mutex m_mutex;
};

struct Grab {
    KeyChord chord;
    KeyCode code = 0;
    std::vector<unsigned> masks;  // the grabs in force
    bool refused = false;
};

// Every modifier mask under which the chord's key is grabbed.
std::vector<unsigned> grab_masks(const KeyChord& chord) {
    unsigned base = 0;
    if (chord.ctrl) base |= ControlMask;
    if (chord.meta) base |= Mod4Mask;
    if (chord.shift) base |= ShiftMask;
    std::vector<unsigned> alts = {0};
    if (chord.alt) alts = {Mod1Mask, Mod5Mask, Mod1Mask | Mod5Mask};
    std::vector<unsigned> masks;
    for (unsigned alt : alts)
        for (unsigned locks : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
            masks.push_back(base | alt | locks);
    return masks;
}

void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// One key stroke as the server stamped it.
struct Stroke {
    unsigned long time = 0;  // server milliseconds
    int keycode = 0;         // 0: no stroke (X keycodes start at 8)
    bool down = false;
    bool grabbed = false;  // came as a key event of our grab, not as a raw event
    int source = -1;       // the device a raw event came from; -1 for a grab's key event
};

// While one of our grabs is active the server sends us that grab's key
// events instead of raw ones (a grabbing client gets no raw events of its
// own grab), and the press that starts the grab comes both ways. A stroke
// of one kind that matches an unpaired recent stroke of the other kind in
// server time, key and direction is that copy; strokes of the same kind
// are never merged, however close together they come.
class RecentStrokes {
public:
    bool first_time(const Stroke& stroke) {
        for (Stroke& seen : m_seen) {
            if (seen.keycode != 0 && seen.grabbed != stroke.grabbed && seen.time == stroke.time &&
                seen.keycode == stroke.keycode && seen.down == stroke.down) {
                seen.keycode = 0;  // paired: it stands for one copy only
                return false;
            }
        }
        m_seen[m_next] = stroke;
        m_next = (m_next + 1) % m_seen.size();
        return true;
    }

private:
    std::array<Stroke, 16> m_seen{};
    std::size_t m_next = 0;
};

}  // namespace

struct X11Keyboard::Impl {
    Impl(Display* hook_display, Display* stroke_display) : hook(hook_display), strokes(stroke_display) {}
    ~Impl() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void build_keymap();
    void wake_loop() const {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(wake[1], &byte, 1);
    }
    KeyCode keycode(Key key) const { return keycodes[static_cast<std::size_t>(key)]; }
    Key key_at(int code) const { return code >= 0 && code <= k_max_keycode ? keys[code] : Key::Unknown; }

    // The key stroke an event carries: a raw key event, or a key event of
    // one of our grabs. Everything else on this connection is read only to
    // be dropped.
    std::optional<Stroke> stroke_of(Display* display, XEvent& event) const {
        if (event.type == KeyPress || event.type == KeyRelease)
            return Stroke{event.xkey.time, static_cast<int>(event.xkey.keycode), event.type == KeyPress, true};
        XGenericEventCookie& cookie = event.xcookie;
        if (cookie.type != GenericEvent || cookie.extension != xi_opcode) return std::nullopt;
        if (!XGetEventData(display, &cookie)) return std::nullopt;
        std::optional<Stroke> stroke;
        if (cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
            stroke = Stroke{raw->time, raw->detail, cookie.evtype == XI_RawKeyPress, false, raw->sourceid};
        }
        XFreeEventData(display, &cookie);
        return stroke;
    }

    // Our strokes come from an XTest device; so do those of other programs
    // and of remote and virtual keyboards, which the ledger tells apart. A
    // key of any other device is the user's own. A grab's key event names
    // no device and may be ours. Without XTest devices to go by, any
    // stroke may be ours.
    bool may_be_ours(const Stroke& stroke) const {
        return stroke.grabbed || xtest_keyboards.empty() ||
               std::find(xtest_keyboards.begin(), xtest_keyboards.end(), stroke.source) != xtest_keyboards.end();
    }

    XConnection hook;     // raw events and grabs
    XConnection strokes;  // XTest strokes
    Window root = 0;
    int xi_opcode = -1;
    std::string xi_problem;  // empty when the raw events can be selected
    bool has_xtest = false;
    std::array<KeyCode, k_key_count> keycodes{};
    std::array<Key, k_max_keycode + 1> keys{};
    int wake[2] = {-1, -1};

    std::atomic<bool> stop{false};
    std::mutex run_mutex;
    std::condition_variable run_changed;
    bool running = false;

    std::vector<Grab> grabs;  // under hook.mutex()
    std::vector<int> xtest_keyboards;  // found when the hook starts; read by its thread only
    OwnStrokes own;  // recorded under strokes.mutex(), so in the order they are sent
};

namespace {

// The XTest keyboards: the server marks each with the device property
// "XTEST Device". Devices that come later (a new master's) are not seen.
std::vector<int> find_xtest_keyboards(Display* display) {
    std::vector<int> ids;
    const Atom marker = XInternAtom(display, "XTEST Device", True);
    if (marker == None) return ids;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i) {
        if (devices[i].use != XISlaveKeyboard) continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const bool read = XIGetProperty(display, devices[i].deviceid, marker, 0, 1, False, AnyPropertyType, &type,
                                        &format, &items, &after, &data) == Success;
        if (read && format == 8 && items > 0 && data && data[0]) ids.push_back(devices[i].deviceid);
        if (data) XFree(data);
    }
    if (devices) XIFreeDeviceInfo(devices);
    return ids;
}

}  // namespace

void X11Keyboard::Impl::build_keymap() {
    Display* display = hook.display();
    bool named = false;
    int major = XkbMajorVersion, minor = XkbMinorVersion, opcode = 0, event = 0, error = 0;
    if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
        XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
        if (xkb && XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names &&
            xkb->names->keys) {
            auto name_of = [&](int code) {
                const char* raw = xkb->names->keys[code].name;
                return std::string_view(raw, ::strnlen(raw, XkbKeyNameLength));
            };
            auto find = [&](std::string_view name) -> KeyCode {
                for (int code = xkb->min_key_code; code <= xkb->max_key_code && code <= k_max_keycode; ++code)
                    if (name_of(code) == name) return static_cast<KeyCode>(code);
                return 0;
            };
            for (const auto& place : k_places) {
                KeyCode code = find(place.xkb_name);
                // Some keymaps give the key another name and ours as an alias.
                for (int i = 0; code == 0 && xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i) {
                    const auto& alias = xkb->names->key_aliases[i];
                    if (std::string_view(alias.alias, ::strnlen(alias.alias, XkbKeyNameLength)) == place.xkb_name)
                        code = find(std::string_view(alias.real, ::strnlen(alias.real, XkbKeyNameLength)));
                }
                keycodes[static_cast<std::size_t>(place.key)] = code;
                named = named || code != 0;
            }
        }
        if (xkb) XkbFreeKeyboard(xkb, 0, True);
    }
    if (!named) {
        for (const auto& place : k_places) {
            const int code = place.evdev + k_evdev_offset;
            keycodes[static_cast<std::size_t>(place.key)] = code <= k_max_keycode ? static_cast<KeyCode>(code) : 0;
        }
    }
    keys.fill(Key::Unknown);
    for (const auto& place : k_places)
        if (KeyCode code = keycode(place.key); code != 0) keys[code] = place.key;
}

KeyboardResult<std::shared_ptr<X11Keyboard>> X11Keyboard::open(const char* display_name) {
    install_error_handler();
    const char* shown = display_name ? display_name : std::getenv("DISPLAY");
    Display* hook_display = XOpenDisplay(display_name);
    if (!hook_display) return std::unexpected(fmt::format("cannot open the X display {}", shown ? shown : "(unset)"));
    Display* stroke_display = XOpenDisplay(display_name);
    if (!stroke_display) {
        XCloseDisplay(hook_display);
        return std::unexpected(fmt::format("cannot open the X display {}", shown ? shown : "(unset)"));
    }
    auto impl = std::make_unique<Impl>(hook_display, stroke_display);
    impl->hook.register_errors();
    impl->strokes.register_errors();
    impl->root = DefaultRootWindow(hook_display);

    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(fmt::format("cannot create the hook's wake-up pipe: {}", std::strerror(errno)));

    int event = 0, error = 0;
    if (!XQueryExtension(hook_display, "XInputExtension", &impl->xi_opcode, &event, &error)) {
        impl->xi_problem = "the X server has no XInput extension";
    } else {
        int major = 2, minor = 2;
        if (XIQueryVersion(hook_display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
            impl->xi_problem = fmt::format("the X server offers XInput {}.{}; raw key events need 2.1", major, minor);
    }
    int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
    impl->has_xtest = XTestQueryExtension(stroke_display, &xtest_event, &xtest_error, &xtest_major, &xtest_minor);

    impl->build_keymap();
    return std::shared_ptr<X11Keyboard>(new X11Keyboard(std::move(impl)));
}

X11Keyboard::X11Keyboard(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
X11Keyboard::~X11Keyboard() = default;

KeyboardResult<void> X11Keyboard::run_hook(KeyCallback callback) {
    Impl& impl = *m_impl;
    if (!impl.xi_problem.empty()) return std::unexpected(impl.xi_problem);
    {
        std::lock_guard lock(impl.run_mutex);
        if (impl.running) return std::unexpected(std::string("the key hook is running already"));
        if (impl.stop.exchange(false)) return {};
    }
    drain(impl.wake[0]);

    Display* display = impl.hook.display();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    {
        std::lock_guard lock(impl.hook.mutex());
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        // Grab events that queued while no hook ran are stale now.
        XSync(display, True);
        impl.hook.take_errors();
        XISelectEvents(display, impl.root, &mask, 1);
        XSync(display, False);
        if (auto errors = impl.hook.take_errors(); !errors.empty())
            return std::unexpected("selecting raw key events failed: " + x_error_text(display, errors.front().code));
        impl.xtest_keyboards = find_xtest_keyboards(display);
        impl.hook.take_errors();
    }
    {
        std::lock_guard lock(impl.run_mutex);
        impl.running = true;
    }
    impl.run_changed.notify_all();

    KeyboardResult<void> result;
    std::vector<KeyEvent> batch;
    RecentStrokes recent;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {impl.wake[0], POLLIN, 0}};
    while (!impl.stop.load()) {
        batch.clear();
        {
            std::lock_guard lock(impl.hook.mutex());
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                auto stroke = impl.stroke_of(display, event);
                if (!stroke || !recent.first_time(*stroke)) continue;
                KeyEvent key_event{impl.key_at(stroke->keycode), stroke->down ? KeyDirection::Down : KeyDirection::Up};
                if (impl.may_be_ours(*stroke))
                    key_event.origin = impl.own.claim(KeyReader::Hook, key_event.key, key_event.direction,
                                                      vesk_lib::clock::monotonic_ms());
                batch.push_back(key_event);
            }
        }
        // The backend swallows by its grabs; the callback's answer is only
        // the listener's view of the same rule.
        for (const KeyEvent& event : batch) callback(event);
        if (impl.stop.load()) break;

        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            result = std::unexpected(fmt::format("waiting for X events failed: {}", std::strerror(errno)));
            break;
        }
        if (fds[1].revents & POLLIN) drain(impl.wake[0]);
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            result = std::unexpected(std::string("the connection to the X server was lost"));
            break;
        }
    }

    if (result) {
        std::lock_guard lock(impl.hook.mutex());
        std::memset(bits, 0, sizeof bits);
        XISelectEvents(display, impl.root, &mask, 1);
        XSync(display, False);
        impl.hook.take_errors();
    }
    {
        std::lock_guard lock(impl.run_mutex);
        impl.running = false;
        impl.stop = false;
    }
    impl.run_changed.notify_all();
    return result;
}

void X11Keyboard::stop_hook() {
    m_impl->stop = true;
    m_impl->wake_loop();
}

bool X11Keyboard::wait_for_hook(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_impl->run_mutex);
    return m_impl->run_changed.wait_for(lock, timeout, [&] { return m_impl->running; });
}

KeyboardResult<void> X11Keyboard::set_swallowed_chords(std::vector<KeyChord> chords) {
    Impl& impl = *m_impl;
    Display* display = impl.hook.display();
    std::vector<std::string> refused;
    {
        std::lock_guard lock(impl.hook.mutex());
        impl.hook.take_errors();

        auto wanted = [&](const KeyChord& chord) {
            return std::find(chords.begin(), chords.end(), chord) != chords.end();
        };
        for (auto it = impl.grabs.begin(); it != impl.grabs.end();) {
            if (wanted(it->chord)) {
                ++it;
                continue;
            }
            for (unsigned mask : it->masks) XUngrabKey(display, it->code, mask, impl.root);
            it = impl.grabs.erase(it);
        }

        for (const KeyChord& chord : chords) {
            const bool known = std::any_of(impl.grabs.begin(), impl.grabs.end(),
                                           [&](const Grab& grab) { return grab.chord == chord; });
            // A chord still wanted keeps its grabs, or its refusal: asking
            // again on every change would repeat the same report.
            if (known) continue;
            Grab grab{.chord = chord, .code = impl.keycode(chord.key), .masks = {}, .refused = false};
            if (grab.code == 0) {
                grab.refused = true;
                refused.push_back(fmt::format("{}: the key is not on this keyboard", chord_label(chord)));
                impl.grabs.push_back(std::move(grab));
                continue;
            }
            std::vector<std::pair<unsigned long, unsigned>> requests;
            for (unsigned mask : grab_masks(chord)) {
                requests.emplace_back(NextRequest(display), mask);
                XGrabKey(display, grab.code, mask, impl.root, False, GrabModeAsync, GrabModeAsync);
            }
            XSync(display, False);
            const auto errors = impl.hook.take_errors();
            for (const auto& [serial, mask] : requests) {
                const bool failed = std::any_of(errors.begin(), errors.end(),
                                                [&](const XErrorRecord& e) { return e.serial == serial; });
                if (!failed) grab.masks.push_back(mask);
            }
            if (!errors.empty()) {
                // Half a chord would swallow it only in some lock states;
                // none of it is clearer.
                for (unsigned mask : grab.masks) XUngrabKey(display, grab.code, mask, impl.root);
                grab.masks.clear();
                grab.refused = true;
                const unsigned char code = errors.front().code;
                refused.push_back(code == BadAccess
                                      ? fmt::format("{} is taken by another program", chord_label(chord))
                                      : fmt::format("{}: {}", chord_label(chord), x_error_text(display, code)));
            }
            impl.grabs.push_back(std::move(grab));
        }
        XSync(display, False);
        impl.hook.take_errors();
    }
    // XSync may have queued events that the loop's poll() would not see.
    impl.wake_loop();
    if (refused.empty()) return {};
    std::string text;
    for (const auto& one : refused) text += (text.empty() ? "" : "; ") + one;
    return std::unexpected(std::move(text));
}

KeyboardResult<void> X11Keyboard::send_key(Key key, KeyDirection direction) {
    Impl& impl = *m_impl;
    if (!impl.has_xtest) return std::unexpected(std::string("the X server has no XTEST extension"));
    const KeyCode code = impl.keycode(key);
    if (code == 0) return std::unexpected(fmt::format("{} is not on this keyboard", key_name(key)));
    Display* display = impl.strokes.display();
    std::lock_guard lock(impl.strokes.mutex());
    impl.strokes.take_errors();
    // Recorded before the server can have reported it to the hook.
    impl.own.record(key, direction, vesk_lib::clock::monotonic_ms());
    const bool queued = XTestFakeKeyEvent(display, code, direction == KeyDirection::Down ? True : False, CurrentTime);
    XSync(display, False);
    const auto errors = impl.strokes.take_errors();
    if (!queued || !errors.empty()) {
        impl.own.withdraw(key, direction);
        return std::unexpected(
            fmt::format("the X server refused the stroke of {}: {}", key_name(key),
                        errors.empty() ? std::string("XTest failed") : x_error_text(display, errors.front().code)));
    }
    return {};
}

KeyOrigin X11Keyboard::page_key_origin(Key key, KeyDirection direction) {
    return m_impl->own.claim(KeyReader::Page, key, direction, vesk_lib::clock::monotonic_ms());
}

std::shared_ptr<Keyboard> make_x11_keyboard() {
    auto opened = X11Keyboard::open();
    if (!opened) {
        log::warn(k_x11_keyboard_log_target, "[hotkey] no keyboard hook: {}", opened.error());
        return nullptr;
    }
    return *opened;
}

}  // namespace vesk::platform
