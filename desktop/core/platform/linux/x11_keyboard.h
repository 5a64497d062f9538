#pragma once
// The desktop's keyboard on X11.
//
// - The hook reads XInput2 raw key events (XI_RawKeyPress and
//   XI_RawKeyRelease, selected on the root window for all master devices).
//   The server sends them to every client that asks, whatever window has
//   the focus and whoever else grabs the keyboard, auto-repeats as presses.
// - Keys are told apart by their place on the keyboard: the XKB key names
//   of the keycodes ("AC01" is the key of A on a US keyboard), so the
//   layout does not matter. Where the server offers no names, the evdev
//   numbering (X keycode = evdev code + 8) stands in.
// - Swallowed chords are passive grabs (XGrabKey) on the root window: the
//   chord's key with exactly its modifiers, in every combination with Caps
//   Lock (LockMask) and Num Lock (Mod2Mask), so neither lock defeats the
//   grab. Ctrl is ControlMask, Windows (Super) Mod4Mask, Shift ShiftMask,
//   Alt Mod1Mask. AltGr counts as Alt, as the listener counts it: on
//   layouts where the right Alt key is ISO_Level3_Shift it sets Mod5, so a
//   chord with Alt is also grabbed with Mod5Mask in place of, and besides,
//   Mod1Mask. While one of our grabs is active the server sends us its key
//   events instead of raw ones, so the hook's loop hands those to the
//   callback too, without the copy of the press that started the grab;
//   they never reach the focused window. A grab that another program holds
//   (BadAccess) is reported by chord and not retried while that chord stays
//   in the set.
// - Simulated strokes go through XTest on a connection of their own. Each
//   is recorded (platform/own_strokes.h) before it is sent; the hook marks
//   its copy KeyOrigin::Own. XTest strokes of other programs come from the
//   same XTest device as ours, so only a stroke of an XTest device (the
//   server marks them with the property "XTEST Device") can be claimed as
//   ours: a key of any other keyboard is always the user's.
//
// Threading: the hook's connection carries the events and the grabs; its
// mutex is held to read the queue or to change grabs, never while the
// callback runs. The strokes' connection has its own mutex. Every member is
// safe from any thread; run_hook() blocks its caller.
//
//   vesk::platform::install_keyboard(vesk::platform::make_x11_keyboard());

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/keyboard.h"

namespace vesk::platform {

inline constexpr std::string_view k_x11_keyboard_log_target = "vesk::platform::keyboard";

class X11Keyboard final : public Keyboard {
public:
    // Opens the display (DISPLAY when null); an error text when it cannot.
    static KeyboardResult<std::shared_ptr<X11Keyboard>> open(const char* display_name = nullptr);
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // Errors when XInput 2.1 is missing or the selection fails. A stop
    // asked for before the hook runs makes the next run return at once.
    KeyboardResult<void> run_hook(KeyCallback callback) override;
    void stop_hook() override;
    KeyboardResult<void> set_swallowed_chords(std::vector<KeyChord> chords) override;
    KeyboardResult<void> send_key(Key key, KeyDirection direction) override;
    KeyOrigin page_key_origin(Key key, KeyDirection direction) override;
    // Raw events on the root window come from every window, ours included.
    bool hook_sees_own_windows() const override { return true; }

    // Waits until run_hook() has selected the raw events (true) or the
    // time-out passes.
    bool wait_for_hook(std::chrono::milliseconds timeout);

    struct Impl;

private:
    explicit X11Keyboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The keyboard of the display named by DISPLAY, or null (with a warning in
// the log) when there is no display to open.
std::shared_ptr<Keyboard> make_x11_keyboard();

}  // namespace vesk::platform
