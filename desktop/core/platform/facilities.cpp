// The process-wide slots of the keyboard, window and clipboard facilities.
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/slot.h"
#include "platform/window_system.h"

namespace vesk::platform {
namespace {
// A function-local static is built on the first call, under the language's own guard against two
// threads racing, so an install from another file's static initialiser finds a ready slot whatever
// the order of initialisation.
FacilitySlot<Keyboard>& keyboard_slot() {
    static FacilitySlot<Keyboard> slot;
    return slot;
}
FacilitySlot<WindowSystem>& window_slot() {
    static FacilitySlot<WindowSystem> slot;
    return slot;
}
FacilitySlot<Clipboard>& clipboard_slot() {
    static FacilitySlot<Clipboard> slot;
    return slot;
}
// Shares its type with clipboard_slot() but holds a static of its own, so installing one selection
// leaves the other as it was.
FacilitySlot<Clipboard>& primary_slot() {
    static FacilitySlot<Clipboard> slot;
    return slot;
}
}  // namespace

// Each install and getter pair below goes through one slot function. The getters hand out a
// shared_ptr, so a caller that keeps its copy can go on using that facility for as long as it
// holds it.
void install_keyboard(std::shared_ptr<Keyboard> keyboard) { keyboard_slot().install(std::move(keyboard)); }
std::shared_ptr<Keyboard> keyboard() { return keyboard_slot().get(); }
void install_window_system(std::shared_ptr<WindowSystem> windows) { window_slot().install(std::move(windows)); }
std::shared_ptr<WindowSystem> window_system() { return window_slot().get(); }
void install_clipboard(std::shared_ptr<Clipboard> clipboard) { clipboard_slot().install(std::move(clipboard)); }
std::shared_ptr<Clipboard> clipboard() { return clipboard_slot().get(); }
void install_primary_selection(std::shared_ptr<Clipboard> primary) { primary_slot().install(std::move(primary)); }
std::shared_ptr<Clipboard> primary_selection() { return primary_slot().get(); }

// The views point at string literals, so they stay valid for the whole run. With no default label,
// a compiler can warn when an enumerator is missing here.
std::string_view key_name(Key key) {
    using enum Key;
    switch (key) {
// Pastes the enumerator's spelling into the name: VESK_KEY(A) becomes case A returning "Key" "A",
// that is "KeyA". The second definition below drops the prefix, so Digit0 gives "Digit0"; renaming
// an enumerator therefore changes the string.
#define VESK_KEY(k) \
    case k: return "Key" #k;
        VESK_KEY(A) VESK_KEY(B) VESK_KEY(C) VESK_KEY(D) VESK_KEY(E) VESK_KEY(F) VESK_KEY(G) VESK_KEY(H) VESK_KEY(I)
        VESK_KEY(J) VESK_KEY(K) VESK_KEY(L) VESK_KEY(M) VESK_KEY(N) VESK_KEY(O) VESK_KEY(P) VESK_KEY(Q) VESK_KEY(R)
        VESK_KEY(S) VESK_KEY(T) VESK_KEY(U) VESK_KEY(V) VESK_KEY(W) VESK_KEY(X) VESK_KEY(Y) VESK_KEY(Z)
#undef VESK_KEY
#define VESK_KEY(k) \
    case k: return #k;
        VESK_KEY(Digit0) VESK_KEY(Digit1) VESK_KEY(Digit2) VESK_KEY(Digit3) VESK_KEY(Digit4) VESK_KEY(Digit5)
        VESK_KEY(Digit6) VESK_KEY(Digit7) VESK_KEY(Digit8) VESK_KEY(Digit9)
        VESK_KEY(Equal) VESK_KEY(Minus) VESK_KEY(BracketRight) VESK_KEY(BracketLeft) VESK_KEY(Quote)
        VESK_KEY(Semicolon) VESK_KEY(Backslash) VESK_KEY(Comma) VESK_KEY(Slash) VESK_KEY(Period) VESK_KEY(Backquote)
        VESK_KEY(Return) VESK_KEY(Tab) VESK_KEY(Space) VESK_KEY(Backspace) VESK_KEY(Escape)
        VESK_KEY(F1) VESK_KEY(F2) VESK_KEY(F3) VESK_KEY(F4) VESK_KEY(F5) VESK_KEY(F6) VESK_KEY(F7) VESK_KEY(F8)
        VESK_KEY(F9) VESK_KEY(F10) VESK_KEY(F11) VESK_KEY(F12)
        VESK_KEY(CapsLock) VESK_KEY(Delete) VESK_KEY(ArrowLeft) VESK_KEY(ArrowRight) VESK_KEY(ArrowUp)
        VESK_KEY(ArrowDown) VESK_KEY(Home) VESK_KEY(End) VESK_KEY(PageUp) VESK_KEY(PageDown)
        VESK_KEY(PrintScreen) VESK_KEY(ScrollLock) VESK_KEY(Pause) VESK_KEY(NumLock) VESK_KEY(IntlBackslash)
        VESK_KEY(Insert)
        VESK_KEY(Numpad0) VESK_KEY(Numpad1) VESK_KEY(Numpad2) VESK_KEY(Numpad3) VESK_KEY(Numpad4)
        VESK_KEY(Numpad5) VESK_KEY(Numpad6) VESK_KEY(Numpad7) VESK_KEY(Numpad8) VESK_KEY(Numpad9)
        VESK_KEY(NumpadDecimal) VESK_KEY(NumpadDivide) VESK_KEY(NumpadMultiply) VESK_KEY(NumpadSubtract)
        VESK_KEY(NumpadAdd) VESK_KEY(NumpadEnter) VESK_KEY(Fn)
        VESK_KEY(ControlLeft) VESK_KEY(ControlRight) VESK_KEY(MetaLeft) VESK_KEY(MetaRight) VESK_KEY(ShiftLeft)
        VESK_KEY(ShiftRight) VESK_KEY(AltLeft) VESK_KEY(AltGr)
#undef VESK_KEY
        case Unknown: break;
    }
    // Reached for Unknown and for a number cast to Key that matches no enumerator.
    return "Unknown";
}

}  // namespace vesk::platform
