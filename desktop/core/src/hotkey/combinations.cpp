/*
 * Keeps the key combinations as packed 64-bit words in atomic slots and derives labels, defaults
 * and swallowed chords from them. At start-up each stored JSON text is parsed, replaced by its
 * default where it cannot be used, packed and put in its slot. set_combo() writes the slot first
 * and then calls sync_swallowed_chords(), which reads all the slots again and hands the keyboard
 * the whole set. A constant table indexed by the ComboAction value supplies names, events and
 * default keys.
 */
#include "hotkey/combinations.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/state.h"
#include "config/settings.h"
#include "hotkey/key_codes.h"
#include "logging.h"

namespace vesk_lib::hotkey::listener {
namespace {

using vesk::platform::KeyChord;

// The label's key part for codes 0..47; "?" marks the two codes without a character.
constexpr std::string_view k_label_chars = "ASDFHGZXCV?BQWERYT123465=97-80]OU[IP?LJ'K;\\,/NM.";
// A lost or extra character would shift the labels of the codes after it, so the length is pinned.
static_assert(k_label_chars.size() == 48);

constexpr std::uint64_t k_combo_present_bit = 1ULL << 63;
constexpr int k_ctrl_bit = 32;
constexpr int k_cmd_bit = 33;
constexpr int k_shift_bit = 34;
constexpr int k_alt_bit = 35;

struct ComboRow {
    ComboAction action;
    std::string_view name;
    std::string_view slot;
    HotkeyEvent event;
    std::int64_t default_keycode;
};

// combo_row() indexes this table by the enum value, so the rows must stay in the order of
// ComboAction; swapping two would give each action the other's name, event and default key.
constexpr ComboRow k_combo_rows[k_combo_count] = {
    {ComboAction::Rewrite, "Rewrite", "rewrite", HotkeyEvent::Rewrite, 45},
    {ComboAction::Prompt, "Prompt", "prompt", HotkeyEvent::Prompt, 14},
    {ComboAction::Translate, "Translate", "translate", HotkeyEvent::Translate, 16},
    {ComboAction::Repaste, "Repaste", "repaste", HotkeyEvent::Repaste, 35},
    {ComboAction::ManualStart, "ManualStart", "manual_start", HotkeyEvent::ManualStart, 2},
};

const ComboRow& combo_row(ComboAction action) { return k_combo_rows[static_cast<std::size_t>(action)]; }

// Serialises the slots-to-chords updates so an older set never lands last.
std::mutex& chords_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string_view combo_action_name(ComboAction action) { return combo_row(action).name; }
std::string_view combo_slot_name(ComboAction action) { return combo_row(action).slot; }

std::optional<ComboAction> combo_action_for_slot(std::string_view slot_name) {
    for (const auto& row : k_combo_rows)
        if (row.slot == slot_name) return row.action;
    return std::nullopt;
}

HotkeyEvent combo_event(ComboAction action) { return combo_row(action).event; }

config::Combo default_combo(ComboAction action) {
    return config::Combo{
        .keycode = combo_row(action).default_keycode, .ctrl = false, .cmd = true, .shift = true, .alt = false};
}

// The pointer to member gives the start-up, which reads the field, and the set_combo_hotkey
// command, which writes it, one shared mapping.
std::string config::AppConfig::*combo_setting(ComboAction action) {
    switch (action) {
        case ComboAction::Rewrite:
            return &config::AppConfig::combo_rewrite;
        case ComboAction::Prompt:
            return &config::AppConfig::combo_prompt;
        case ComboAction::Translate:
            return &config::AppConfig::combo_translate;
        case ComboAction::Repaste:
            return &config::AppConfig::combo_repaste;
        case ComboAction::ManualStart:
            break;
    }
    return &config::AppConfig::combo_manual_start;
}

// Win+Shift+P has code 35 (0x23) and bits 33 and 34, which gives 0x8000000600000023. The present
// bit keeps code 0 without modifiers, the A key, apart from an empty slot.
std::uint64_t pack_combo(const config::Combo& combo) {
    // Narrowing to 32 bits first keeps the sign bits of a negative code out of the flags: -1
    // becomes 0xFFFFFFFF instead of filling the whole word.
    std::uint64_t word = k_combo_present_bit | static_cast<std::uint32_t>(combo.keycode);
    if (combo.ctrl) word |= 1ULL << k_ctrl_bit;
    if (combo.cmd) word |= 1ULL << k_cmd_bit;
    if (combo.shift) word |= 1ULL << k_shift_bit;
    if (combo.alt) word |= 1ULL << k_alt_bit;
    return word;
}

std::optional<config::Combo> unpack_combo(std::uint64_t word) {
    if ((word & k_combo_present_bit) == 0) return std::nullopt;
    config::Combo combo;
    // The low 32 bits hold the code as a signed number, so a stored -1 comes back as -1.
    combo.keycode = static_cast<std::int32_t>(static_cast<std::uint32_t>(word & 0xFFFF'FFFFULL));
    combo.ctrl = (word >> k_ctrl_bit) & 1;
    combo.cmd = (word >> k_cmd_bit) & 1;
    combo.shift = (word >> k_shift_bit) & 1;
    combo.alt = (word >> k_alt_bit) & 1;
    return combo;
}

std::string key_label(const config::Combo& combo) {
    std::string label;
    auto part = [&](std::string_view text) {
        if (!label.empty()) label += '+';
        label += text;
    };
    if (combo.cmd) part("Win");
    if (combo.ctrl) part("Ctrl");
    if (combo.alt) part("Alt");
    if (combo.shift) part("Shift");
    const std::int64_t code = combo.keycode;
    if (code == 49) {
        part("Space");
    } else if (code == 53) {
        part("Esc");
    } else if (code >= 0 && code < static_cast<std::int64_t>(k_label_chars.size()) &&
               k_label_chars[static_cast<std::size_t>(code)] != '?') {
        part(k_label_chars.substr(static_cast<std::size_t>(code), 1));
    } else {
        // Codes 10 and 36, negative codes, and codes from 48 up other than 49 and 53 end here;
        // Return, code 36, shows as KC36.
        part(fmt::format("KC{}", code));
    }
    return label;
}

config::Combo combo_from_config(const std::optional<std::string>& text, const config::Combo& fallback) {
    if (!text) return fallback;
    // Exceptions are turned off, so malformed text comes back as a discarded value and leads to
    // the fallback.
    const Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded()) return fallback;
    auto combo = config::deserialize_combo(value);
    if (!combo) return fallback;
    // Windows+Alt with V, T, N or M is not accepted from the settings; the
    // default takes its place.
    const bool win_alt_only = combo->cmd && combo->alt && !combo->ctrl && !combo->shift;
    // 9, 17, 45 and 46 are V, T, N and M. win_alt_only needs Ctrl and Shift to be absent, so
    // Win+Alt+Shift+V is accepted.
    const std::int64_t k = combo->keycode;
    if (win_alt_only && (k == 9 || k == 17 || k == 45 || k == 46)) return fallback;
    return *combo;
}

// ---- Slots ----

std::array<std::atomic<std::uint64_t>, k_combo_count>& combo_slots() {
    // Zero-initialised, so each slot starts as the empty word and combo_in_slot() answers nothing
    // until set_combo() fills it.
    static std::array<std::atomic<std::uint64_t>, k_combo_count> slots{};
    return slots;
}

std::optional<config::Combo> combo_in_slot(ComboAction action) {
    return unpack_combo(combo_slots()[static_cast<std::size_t>(action)].load());
}

void sync_swallowed_chords() {
    // Held from reading the slots until the set is handed over, so whoever gets the lock last has
    // also read the newest slots.
    std::lock_guard lock(chords_mutex());
    auto keyboard = vesk::platform::keyboard();
    if (!keyboard) return;
    std::vector<KeyChord> chords;
    for (ComboAction action : k_combo_match_order) {
        auto combo = combo_in_slot(action);
        if (!combo) continue;
        // A code without a key on this desktop can never match, so there is
        // nothing to take away from the other programs.
        auto key = key_for_mac_keycode(combo->keycode);
        if (!key) continue;
        chords.push_back(
            KeyChord{.key = *key, .ctrl = combo->ctrl, .meta = combo->cmd, .shift = combo->shift, .alt = combo->alt});
    }
    // A refusal changes no slot, so on_key_event() goes on matching the combinations.
    if (auto set = keyboard->set_swallowed_chords(std::move(chords)); !set)
        log::warn(k_listener_log_target, fmt::runtime(k_swallow_refused_log), set.error());
}

void set_combo(ComboAction action, const config::Combo& combo) {
    // The whole word changes in one atomic step, so the hook never pairs a new key code with old
    // modifiers. This has to come before the sync, which reads the slot back.
    combo_slots()[static_cast<std::size_t>(action)].exchange(pack_combo(combo));
    log::info(k_listener_log_target, "[hotkey] combo {} set to {}", combo_action_name(action), key_label(combo));
    sync_swallowed_chords();
}

// ---- Start-up ----

void apply_hotkey_settings(const config::AppConfig& cfg) {
    const std::int64_t code = modifier_key_code(cfg.hotkey);
    set_hotkey_keycode(code);
    log::info(k_app_log_target, fmt::runtime(k_setup_hotkey_log), cfg.hotkey, code);

    for (ComboAction action : k_combo_match_order) {
        const std::string& stored = cfg.*combo_setting(action);
        // An empty setting was never set.
        const std::optional<std::string> text = stored.empty() ? std::nullopt : std::optional<std::string>(stored);
        // Each call syncs the chords as well, so with a keyboard installed the swallowed set grows
        // slot by slot during the first load.
        set_combo(action, combo_from_config(text, default_combo(action)));
    }
}

void hotkey_startup(lib::AppState& state) {
    const auto cfg = state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    apply_hotkey_settings(cfg);
}

}  // namespace vesk_lib::hotkey::listener
