#pragma once
// The five key combinations of the hotkey listener: their slots, names and
// events, the packed word a slot stores, the display labels, the stored
// settings they are read from, and the chords the keyboard swallows for
// them. Applying the settings also sets the dictation key.
//
// Threading: the slots are sequentially consistent atomics that the hook
// reads and the main thread writes. set_combo() serialises its update of
// the keyboard's swallowed chords with a mutex of its own, never held by
// the hook.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "hotkey/listener.h"

namespace vesk_lib::lib {
struct AppState;
}

namespace vesk_lib::hotkey::listener {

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
// The setting that stores a slot's combination.
std::string config::AppConfig::*combo_setting(ComboAction action);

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

// COMBO_SLOTS, by ComboAction: each a packed word, 0 while unset.
std::array<std::atomic<std::uint64_t>, k_combo_count>& combo_slots();

inline constexpr std::string_view k_swallow_refused_log = "[hotkey] combination keys stay with other programs: {}";

// Stores the combination in its slot and logs "[hotkey] combo {} set to {}";
// the keyboard's swallowed chords then follow the slots.
void set_combo(ComboAction action, const config::Combo& combo);
// The combination in the slot, if set.
std::optional<config::Combo> combo_in_slot(ComboAction action);
// Hands the set slots to the installed keyboard as its swallowed chords;
// a refusal is logged. set_combo() and the listener call it.
void sync_swallowed_chords();

// ---- Start-up ----

inline constexpr std::string_view k_setup_hotkey_log = "[setup] hotkey from config: \"{}\" \u2192 keycode {}";

// The dictation key from `hotkey`, then the five combinations with their
// defaults, in the match order.
void apply_hotkey_settings(const config::AppConfig& config);
// The same with the settings loaded under the config.db lock.
void hotkey_startup(lib::AppState& state);

}  // namespace vesk_lib::hotkey::listener
