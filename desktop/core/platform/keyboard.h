#pragma once
// The desktop's keyboard as the hotkey listener and the text injector see
// it: every key press and release anywhere on the desktop, a set of key
// combinations taken away from the other programs, and simulated key
// strokes.
//
// Implementations: platform/linux (XInput2 raw key events on the root
// window, XGrabKey for the swallowed combinations, XTest for strokes) and
// platform/fake (a scripted keyboard with a focused window that records what
// reaches it).
//
// Keys are named by their place on a US keyboard, not by the character the
// layout gives them, so a combination means the same keys on every layout.
//
// Threading: run_hook() blocks the calling thread (the listener's) and
// delivers every event on it. Every other member is safe from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

template <class T>
using KeyboardResult = std::expected<T, std::string>;

enum class Key : std::uint8_t {
    Unknown,
    // Letters and digits of the main block.
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    // Punctuation keys of the main block.
    Equal, Minus, BracketRight, BracketLeft, Quote, Semicolon, Backslash, Comma, Slash, Period, Backquote,
    Return, Tab, Space, Backspace, Escape,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    CapsLock, Delete, ArrowLeft, ArrowRight, ArrowUp, ArrowDown, Home, End, PageUp, PageDown,
    PrintScreen, ScrollLock, Pause, NumLock, IntlBackslash, Insert,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    NumpadDecimal, NumpadDivide, NumpadMultiply, NumpadSubtract, NumpadAdd, NumpadEnter,
    Fn,
    // Modifiers, each side on its own. Meta is the Windows (Super) key;
    // AltGr is the right Alt key.
    ControlLeft, ControlRight, MetaLeft, MetaRight, ShiftLeft, ShiftRight, AltLeft, AltGr,
};

// The key's name for log lines, such as "KeyA", "ShiftLeft" or "Unknown".
std::string_view key_name(Key key);

// The eight modifier keys stand last in Key.
constexpr bool is_modifier_key(Key key) { return key >= Key::ControlLeft && key <= Key::AltGr; }

enum class KeyDirection : std::uint8_t { Down, Up };

// Who a key event comes from. Own: the desktop's copy of a stroke this
// program simulated with send_key(). Desktop: everything else, the user's
// keyboards (remote and virtual ones too) and other programs' simulated
// strokes, which reach the desktop the way ours do.
enum class KeyOrigin : std::uint8_t { Desktop, Own };

struct KeyEvent {
    Key key = Key::Unknown;
    KeyDirection direction = KeyDirection::Down;
    KeyOrigin origin = KeyOrigin::Desktop;
    bool operator==(const KeyEvent&) const = default;
};

// A combination taken from the desktop: while exactly these modifiers are
// held (either side of each), a press of `key` and its release reach only
// the hook, never the focused program. The modifiers themselves pass.
struct KeyChord {
    Key key = Key::Unknown;
    bool ctrl = false;
    bool meta = false;
    bool shift = false;
    bool alt = false;
    bool operator==(const KeyChord&) const = default;
};

// Called for every key press (auto-repeats included) and release, our own
// simulated strokes among them, marked with their origin. The answer is
// whether the stroke should be swallowed; the X11 backend swallows exactly
// the chords set with set_swallowed_chords() and takes the answer as a
// check only, the fake honours it.
using KeyCallback = std::function<bool(const KeyEvent&)>;

class Keyboard {
public:
    virtual ~Keyboard() = default;

    // Delivers the desktop's key events to the callback on this thread
    // until stop_hook(); answers the facility's error when the hook cannot
    // be installed or fails while running.
    virtual KeyboardResult<void> run_hook(KeyCallback callback) = 0;
    // Makes run_hook() return; safe to call before it runs or twice.
    virtual void stop_hook() = 0;

    // Replaces the set of swallowed chords.
    virtual KeyboardResult<void> set_swallowed_chords(std::vector<KeyChord> chords) = 0;

    // Hands one simulated stroke to the desktop's input queue; an error
    // when the desktop did not take it. The stroke is recorded first, so
    // that its copy reaches the hook as KeyOrigin::Own
    // (platform/own_strokes.h).
    virtual KeyboardResult<void> send_key(Key key, KeyDirection direction) = 0;

    // The origin of a key event that one of the program's own web pages
    // reported: Own when it is the page's copy of a stroke sent with
    // send_key(), each stroke claimed once. A keyboard that records no
    // strokes has none to claim.
    virtual KeyOrigin page_key_origin(Key, KeyDirection) { return KeyOrigin::Desktop; }

    // Whether the hook sees the keys pressed while one of the program's own
    // windows has the focus as well. Where it does, a page's report of a
    // key is a second copy of an event the hook delivered already.
    virtual bool hook_sees_own_windows() const { return false; }
};

void install_keyboard(std::shared_ptr<Keyboard> keyboard);
std::shared_ptr<Keyboard> keyboard();

}  // namespace vesk::platform
