#pragma once
// The hotkey listener: every key press and release of the desktop enters
// here, on the keyboard hook's thread. It keeps the held state of the
// modifier keys, recognises the dictation key, the five key combinations
// and Escape, and turns them into HotkeyEvent values on a channel that a
// relay thread stamps and hands to the hotkey thread. It also serves the
// settings screens: capturing a new dictation key or combination, and
// storing, listing and labelling the combinations.
//
// Keys are identified by macOS virtual key codes everywhere (settings,
// combinations, the front end), whatever the desktop.
//
// Threading:
// - on_key_event() runs on the listener thread (from the hook) and, for
//   webview_key, on the main thread at the same time. It takes no lock
//   except the last insertion's mutex (clear_last_insertion); the rest is
//   sequentially consistent atomics, so a press or release seen by both
//   sources is sent once (the HOTKEY_DOWN exchange).
// - set_combo(), the commands and the start-up run on the main thread;
//   they write the same atomics. set_combo() serialises its update of the
//   keyboard's swallowed chords with a mutex of its own, never held by the
//   hook.
// - Channel sends never block; a send whose receiver is gone is ignored.
//
// Setup, in this order:
//   vesk::platform::install_keyboard(vesk::platform::make_x11_keyboard());
//   hotkey::listener::hotkey_startup(state);          // dictation key and combinations
//   hotkey::listener::spawn_hotkey_threads(app, hotkey_event_loop);
//   hotkey::listener::register_hotkey_commands();     // before the event loop runs

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/keyboard.h"
#include "shell/app.h"
#include "util/channel.h"

namespace vesk_lib::lib {
struct AppState;
}

namespace vesk_lib::hotkey::listener {

using vesk::platform::Key;

inline constexpr std::string_view k_listener_log_target = "vesk_lib::hotkey::listener";
inline constexpr std::string_view k_app_log_target = "vesk_lib";

// ---- Events ----

// One byte on the channels.
enum class HotkeyEvent : std::uint8_t {
    Pressed = 0,   // the dictation key went down (not a repeat, no Ctrl/Alt/Win held)
    Released = 1,  // the dictation key went up while marked held
    Escape = 2,    // Escape went down and no combination took it
    Repaste = 3,
    Rewrite = 4,
    Prompt = 5,
    Translate = 6,
    ManualStart = 7,  // the manual-start combination, or a second launch with "--toggle"
    OtherKey = 8,     // another key went down while the dictation key is held
};

// An event as the hotkey thread receives it: the monotonic time (clock
// seam, ms) at which the relay took it, and the event.
struct StampedHotkeyEvent {
    std::int64_t at_ms = 0;
    HotkeyEvent event = HotkeyEvent::Pressed;
    bool operator==(const StampedHotkeyEvent&) const = default;
};

using HotkeySender = channel::Sender<HotkeyEvent>;
using HotkeyReceiver = channel::Receiver<HotkeyEvent>;
using StampedSender = channel::Sender<StampedHotkeyEvent>;
using StampedReceiver = channel::Receiver<StampedHotkeyEvent>;

// ---- Combinations ----

enum class ComboAction : std::uint8_t {
    Rewrite = 0,
    Prompt = 1,
    Translate = 2,
    Repaste = 3,
    ManualStart = 4,
};
inline constexpr std::size_t k_combo_count = 5;

// The order in which a key press is compared with the slots, and in which
// the start-up loads them.
inline constexpr std::array<ComboAction, k_combo_count> k_combo_match_order = {
    ComboAction::Repaste, ComboAction::Rewrite, ComboAction::Prompt, ComboAction::Translate, ComboAction::ManualStart,
};

// "Rewrite", "Prompt", ... as log lines name the action.
std::string_view combo_action_name(ComboAction action);
// "rewrite", "prompt", "translate", "repaste", "manual_start": the commands' slot names.
std::string_view combo_slot_name(ComboAction action);
std::optional<ComboAction> combo_action_for_slot(std::string_view slot_name);
// The event the combination sends.
HotkeyEvent combo_event(ComboAction action);
// Windows+Shift+N, +E, +Y, +P, +D.
config::Combo default_combo(ComboAction action);

// A combination in one word: bit 63 set when the word holds one, bits
// 32..35 ctrl, cmd, shift, alt, bits 0..31 the key code. 0 is empty.
std::uint64_t pack_combo(const config::Combo& combo);
// Nothing for an empty word; the key code is the low 32 bits as unsigned.
std::optional<config::Combo> unpack_combo(std::uint64_t word);

// The display label: "Win", "Ctrl", "Alt", "Shift" (those held, in this
// order) and the key, joined by "+", e.g. "Win+Shift+P" or "Ctrl+KC122".
std::string key_label(const config::Combo& combo);

// A stored combination: the default when absent or unreadable, and also
// for the unusable Win+Alt+V/T/N/M; anything else readable as it is.
config::Combo combo_from_config(const std::optional<std::string>& text, const config::Combo& fallback);

// Stores the combination in its slot and logs "[hotkey] combo {} set to {}";
// the keyboard's swallowed chords then follow the slots.
void set_combo(ComboAction action, const config::Combo& combo);
// The combination in the slot, if set.
std::optional<config::Combo> combo_in_slot(ComboAction action);
// Hands the set slots to the installed keyboard as its swallowed chords;
// a refusal is logged. set_combo() and the listener call it.
void sync_swallowed_chords();

// ---- Key codes ----

// The macOS virtual key code of a key, -1 for keys without one (the
// modifiers among them).
std::int64_t mac_keycode(Key key);
// The code of a modifier key (55 left Windows, 54 right Windows, 56/60
// Shift, 58/61 Alt/AltGr, 59/62 Ctrl); nothing for other keys.
std::optional<std::int64_t> modifier_code(Key key);
// The key with that macOS code among the non-modifier keys, if any.
std::optional<Key> key_for_mac_keycode(std::int64_t code);
// The dictation key's code for a name of the `hotkey` setting; 61 (right
// Option) for any name it does not know.
std::int64_t modifier_key_code(std::string_view name);
// "RightCommand", "LeftOption", ...: the name poll_hotkey_capture answers
// for a modifier code; nothing for the Shift keys and other codes.
std::optional<std::string_view> capture_name(std::int64_t code);

// ---- Listener state (process-wide) ----

inline constexpr std::int64_t k_default_hotkey_keycode = 61;

std::atomic<std::int64_t>& hotkey_keycode();                           // HOTKEY_KEYCODE
std::atomic<bool>& hotkey_down();                                      // HOTKEY_DOWN
std::array<std::atomic<std::uint64_t>, k_combo_count>& combo_slots();  // COMBO_SLOTS, by ComboAction
std::atomic<std::int64_t>& swallowed_key();                            // SWALLOWED_KEY
std::atomic<std::int64_t>& last_modifier();                            // LAST_MODIFIER
std::atomic<bool>& combo_capture();                                    // COMBO_CAPTURE
std::atomic<std::uint64_t>& captured_combo();                          // CAPTURED_COMBO

// LAST_CAPTURE_POLL: the monotonic time (ms) of the latest poll_hotkey_capture.
std::optional<std::int64_t> last_capture_poll();
void record_capture_poll();

// HOTKEY_SENDER: set once, by the first start_listener().
std::optional<HotkeySender> hotkey_sender();
// Makes a clone of the sender HOTKEY_SENDER unless one is set; answers
// whether it did.
bool install_hotkey_sender(const HotkeySender& sender);

// Puts every item above, the hook clock's synthetic stamp and the modifier
// flags back to their start values and forgets HOTKEY_SENDER.
void reset_listener_state_for_tests();

// HOTKEY_KEYCODE := code, HOTKEY_DOWN cleared, "[hotkey] target keycode updated to {}".
void set_hotkey_keycode(std::int64_t code);

// ---- Hook side ----

// Classifies one key event and sends what it recognises; true means the
// stroke is swallowed (the press of a combination's key and its release).
bool on_key_event(Key key, bool pressed, const HotkeySender& sender);

// The hook's callback: the event to pass on, or nothing when swallowed.
std::optional<vesk::platform::KeyEvent> grab_callback(const vesk::platform::KeyEvent& event,
                                                      const HotkeySender& sender);

// ---- Threads ----

inline constexpr std::string_view k_listener_started_log =
    "Hotkey listener started (Windows): hold the configured key to dictate";
inline constexpr std::string_view k_grab_failed_log = "[hotkey] key grab failed: {}";
inline constexpr std::string_view k_no_keyboard_error = "no keyboard facility is installed";
inline constexpr std::string_view k_spawn_failed = "failed to spawn thread";

// install_hotkey_sender(), then run_listener() on a new thread.
void start_listener(HotkeySender sender);
// The listener thread's body: runs the keyboard's hook until it ends or
// fails (logged); HOTKEY_SENDER keeps working afterwards.
void run_listener(HotkeySender sender);
// For each event from the hook side, sends (now, event) on; ends when the
// hook side has no sender left or the receiver is gone.
void hotkey_event_relay(HotkeyReceiver from_hook, StampedSender to_hotkey_thread);

// The hotkey thread's body (the state machine); it returns when its channel closes.
using HotkeyThreadBody = std::function<void(StampedReceiver, vesk::shell::AppHandle)>;

// Creates both channels and starts the listener, the relay and the hotkey
// thread; installs the second launch's manual start. Nothing is joined.
void spawn_hotkey_threads(const vesk::shell::AppHandle& app, HotkeyThreadBody hotkey_thread_body);

// ---- Start-up and commands ----

inline constexpr std::string_view k_setup_hotkey_log = "[setup] hotkey from config: \"{}\" \u2192 keycode {}";
inline constexpr std::string_view k_hotkey_changed_event = "hotkey-changed";
inline constexpr std::string_view k_unknown_slot_error = "unknown combo slot: {}";
inline constexpr std::string_view k_swallow_refused_log = "[hotkey] combination keys stay with other programs: {}";

// The dictation key from `hotkey`, then the five combinations with their
// defaults, in the match order.
void apply_hotkey_settings(const config::AppConfig& config);
// The same with the settings loaded under the config.db lock.
void hotkey_startup(lib::AppState& state);

// Attaches set_hotkey, set_combo_hotkey, get_combo_hotkeys,
// poll_hotkey_capture, webview_key, start_hotkey_capture,
// start_combo_hotkey_capture and poll_combo_hotkey_capture to the dispatcher.
void register_hotkey_commands();

// The key a front-end key code names for webview_key ("AltLeft", "ShiftRight",
// "Escape", ...); nothing for the others.
std::optional<Key> webview_code_key(std::string_view code);

}  // namespace vesk_lib::hotkey::listener
