#pragma once
// The hotkey commands of the front end: the settings screens set the
// dictation key and the combinations, list the combinations and capture a
// new dictation key or combination; the page passes on the key events our
// own windows see (webview_key), which count only where the keyboard's hook
// does not see them itself.
//
// Threading: the commands run on the main thread; they write the
// listener's atomics, which the hook reads at the same time.

#include <string_view>

namespace vesk_lib::hotkey::listener {

inline constexpr std::string_view k_hotkey_changed_event = "hotkey-changed";
inline constexpr std::string_view k_unknown_slot_error = "unknown combo slot: {}";

// Attaches set_hotkey, set_combo_hotkey, get_combo_hotkeys,
// poll_hotkey_capture, webview_key, start_hotkey_capture,
// start_combo_hotkey_capture and poll_combo_hotkey_capture to the dispatcher.
void register_hotkey_commands();

}  // namespace vesk_lib::hotkey::listener
