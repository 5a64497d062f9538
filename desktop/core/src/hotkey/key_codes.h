#pragma once
// The key codes of the hotkey listener. Keys are identified by macOS
// virtual key codes everywhere (settings, combinations, the front end),
// whatever the desktop; these tables translate between them, the keys of
// the keyboard facility, the names of the `hotkey` setting and the key
// codes of the front end.
//
// Threading: pure lookups in constant tables, safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/keyboard.h"

namespace vesk_lib::hotkey::listener {

using vesk::platform::Key;

// The code of no key: what mac_keycode() answers for keys without one, and
// what the listener's key slots hold when empty.
inline constexpr std::int64_t k_no_key_code = -1;

// Right Option (AltGr here): the dictation key until the settings name another.
inline constexpr std::int64_t k_default_hotkey_keycode = 61;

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

// The key a front-end key code names for webview_key ("AltLeft", "ShiftRight",
// "Escape", ...); nothing for the others.
std::optional<Key> webview_code_key(std::string_view code);

}  // namespace vesk_lib::hotkey::listener
