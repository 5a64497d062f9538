#pragma once
// The hotkey listener: every key press and release of the desktop enters
// here, on the keyboard hook's thread. The hook hands each event to the
// classification (hotkey/key_classification.h), which turns what it
// recognises into HotkeyEvent values on a channel that a relay thread
// stamps and hands to the hotkey thread. This file holds those events, the
// listener's process-wide state and the threads. The key codes, the
// combinations and the commands of the settings screens have files of
// their own (key_codes.h, combinations.h, hotkey_commands.h).
//
// Threading:
// - The state below is sequentially consistent atomics, read and written
//   by the hook, the commands on the main thread and the start-up; the
//   capture poll and HOTKEY_SENDER each have a mutex of their own, held
//   only to copy a value in or out.
// - Channel sends never block; a send whose receiver is gone is ignored.
//
// Setup, in this order:
//   vesk::platform::install_keyboard(vesk::platform::make_x11_keyboard());
//   hotkey::listener::hotkey_startup(state);          // combinations.h: dictation key and combinations
//   hotkey::listener::spawn_hotkey_threads(app, hotkey_event_loop);
//   hotkey::listener::register_hotkey_commands();     // hotkey_commands.h: before the event loop runs

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/keyboard.h"
#include "shell/app.h"
#include "util/channel.h"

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

// ---- Listener state (process-wide) ----

std::atomic<std::int64_t>& hotkey_keycode();   // HOTKEY_KEYCODE
std::atomic<bool>& hotkey_down();              // HOTKEY_DOWN
std::atomic<std::int64_t>& swallowed_key();    // SWALLOWED_KEY
std::atomic<std::int64_t>& last_modifier();    // LAST_MODIFIER
std::atomic<bool>& combo_capture();            // COMBO_CAPTURE
std::atomic<std::uint64_t>& captured_combo();  // CAPTURED_COMBO

// LAST_CAPTURE_POLL: the monotonic time (ms) of the latest poll_hotkey_capture.
std::optional<std::int64_t> last_capture_poll();
void record_capture_poll();

// HOTKEY_SENDER: set once, by the first start_listener().
std::optional<HotkeySender> hotkey_sender();
// Makes a clone of the sender HOTKEY_SENDER unless one is set; answers
// whether it did.
bool install_hotkey_sender(const HotkeySender& sender);

// Puts every item above, the combination slots, the hook clock's synthetic
// stamp and the modifier flags back to their start values and forgets
// HOTKEY_SENDER.
void reset_listener_state_for_tests();

// HOTKEY_KEYCODE := code, HOTKEY_DOWN cleared, "[hotkey] target keycode updated to {}".
void set_hotkey_keycode(std::int64_t code);

// ---- Hook side ----

// The hook's callback: the event to pass on, or nothing when swallowed.
std::optional<vesk::platform::KeyEvent> grab_callback(const vesk::platform::KeyEvent& event,
                                                      const HotkeySender& sender);

// ---- Threads ----

inline constexpr std::string_view k_listener_started_log =
    "Hotkey listener started (Windows): hold the configured key to dictate";
inline constexpr std::string_view k_grab_failed_log = "[hotkey] key grab failed: {}";
inline constexpr std::string_view k_no_keyboard_error = "no keyboard facility is installed";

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

}  // namespace vesk_lib::hotkey::listener
