#include "hotkey/listener.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/settings.h"
#include "hotkey/hook_state.h"
#include "app/dispatcher.h"
#include "slots/slots.h"
#include "app/state.h"
#include "logging.h"
#include "util/clock.h"

namespace vesk_lib::hotkey::listener {

static_assert(sizeof(HotkeyEvent) == 1, "one byte on the channels");

namespace {

using vesk::platform::KeyChord;
using vesk::platform::KeyDirection;
using vesk::platform::KeyEvent;

// ---- Key code tables ----

struct KeyCode {
    Key key;
    std::int64_t code;
};

// macOS virtual key codes (the kVK_ values) of the keys that have one.
constexpr KeyCode k_mac_codes[] = {
    {Key::A, 0},
    {Key::S, 1},
    {Key::D, 2},
    {Key::F, 3},
    {Key::H, 4},
    {Key::G, 5},
    {Key::Z, 6},
    {Key::X, 7},
    {Key::C, 8},
    {Key::V, 9},
    {Key::B, 11},
    {Key::Q, 12},
    {Key::W, 13},
    {Key::E, 14},
    {Key::R, 15},
    {Key::Y, 16},
    {Key::T, 17},
    {Key::O, 31},
    {Key::U, 32},
    {Key::I, 34},
    {Key::P, 35},
    {Key::L, 37},
    {Key::J, 38},
    {Key::K, 40},
    {Key::N, 45},
    {Key::M, 46},
    {Key::Digit1, 18},
    {Key::Digit2, 19},
    {Key::Digit3, 20},
    {Key::Digit4, 21},
    {Key::Digit6, 22},
    {Key::Digit5, 23},
    {Key::Digit9, 25},
    {Key::Digit7, 26},
    {Key::Digit8, 28},
    {Key::Digit0, 29},
    {Key::Equal, 24},
    {Key::Minus, 27},
    {Key::BracketRight, 30},
    {Key::BracketLeft, 33},
    {Key::Quote, 39},
    {Key::Semicolon, 41},
    {Key::Backslash, 42},
    {Key::Comma, 43},
    {Key::Slash, 44},
    {Key::Period, 47},
    {Key::Backquote, 50},
    {Key::Return, 36},
    {Key::Tab, 48},
    {Key::Space, 49},
    {Key::Backspace, 51},
    {Key::Escape, 53},
    {Key::F1, 122},
    {Key::F2, 120},
    {Key::F3, 99},
    {Key::F4, 118},
    {Key::F5, 96},
    {Key::F6, 97},
    {Key::F7, 98},
    {Key::F8, 100},
    {Key::F9, 101},
    {Key::F10, 109},
    {Key::F11, 103},
    {Key::F12, 111},
};

constexpr KeyCode k_modifier_codes[] = {
    {Key::MetaLeft, 55}, {Key::MetaRight, 54}, {Key::ShiftLeft, 56},   {Key::ShiftRight, 60},
    {Key::AltLeft, 58},  {Key::AltGr, 61},     {Key::ControlLeft, 59}, {Key::ControlRight, 62},
};

constexpr std::int64_t k_fn_code = 63;

struct NamedCode {
    std::string_view name;
    std::int64_t code;
};

// Names of the `hotkey` setting; "fn" is matched without regard to case.
constexpr NamedCode k_hotkey_names[] = {
    {"\u2318", 54},       {"RightCommand", 54}, {"Right Command", 54}, {"LeftCommand", 55},
    {"Left Command", 55}, {"LeftOption", 58},   {"Left Option", 58},   {"Control", 59},
    {"LeftControl", 59},  {"Left Control", 59}, {"\u2325", 61},        {"RightOption", 61},
    {"Right Option", 61}, {"\u2303", 62},       {"RightControl", 62},  {"Right Control", 62},
};

constexpr NamedCode k_capture_names[] = {
    {"RightCommand", 54}, {"LeftCommand", 55},  {"LeftOption", 58}, {"LeftControl", 59},
    {"RightOption", 61},  {"RightControl", 62}, {"Fn", 63},
};

struct WebviewCode {
    std::string_view code;
    Key key;
};

constexpr WebviewCode k_webview_codes[] = {
    {"AltLeft", Key::AltLeft},           {"AltRight", Key::AltGr},        {"ControlLeft", Key::ControlLeft},
    {"ControlRight", Key::ControlRight}, {"MetaLeft", Key::MetaLeft},     {"MetaRight", Key::MetaRight},
    {"ShiftLeft", Key::ShiftLeft},       {"ShiftRight", Key::ShiftRight}, {"Escape", Key::Escape},
};

// The label's key part for codes 0..47; "?" marks the two codes without a character.
constexpr std::string_view k_label_chars = "ASDFHGZXCV?BQWERYT123465=97-80]OU[IP?LJ'K;\\,/NM.";
static_assert(k_label_chars.size() == 48);

constexpr std::uint64_t k_combo_present_bit = 1ULL << 63;
constexpr int k_ctrl_bit = 32;
constexpr int k_cmd_bit = 33;
constexpr int k_shift_bit = 34;
constexpr int k_alt_bit = 35;

constexpr std::int64_t k_no_code = -1;

struct ComboRow {
    ComboAction action;
    std::string_view name;
    std::string_view slot;
    HotkeyEvent event;
    std::int64_t default_keycode;
};

constexpr ComboRow k_combo_rows[k_combo_count] = {
    {ComboAction::Rewrite, "Rewrite", "rewrite", HotkeyEvent::Rewrite, 45},
    {ComboAction::Prompt, "Prompt", "prompt", HotkeyEvent::Prompt, 14},
    {ComboAction::Translate, "Translate", "translate", HotkeyEvent::Translate, 16},
    {ComboAction::Repaste, "Repaste", "repaste", HotkeyEvent::Repaste, 35},
    {ComboAction::ManualStart, "ManualStart", "manual_start", HotkeyEvent::ManualStart, 2},
};

const ComboRow& combo_row(ComboAction action) { return k_combo_rows[static_cast<std::size_t>(action)]; }

// Keys after which the caret may stand elsewhere than where the last
// insertion left it.
bool moves_caret(Key key) {
    switch (key) {
        case Key::Backspace:
        case Key::Delete:
        case Key::ArrowLeft:
        case Key::ArrowRight:
        case Key::ArrowUp:
        case Key::ArrowDown:
        case Key::Home:
        case Key::End:
        case Key::PageUp:
        case Key::PageDown:
        case Key::Return:
        case Key::NumpadEnter:
        case Key::Space:
        case Key::Tab:
            return true;
        default:
            return false;
    }
}

std::optional<Modifier> modifier_of(Key key) {
    switch (key) {
        case Key::ControlLeft:
            return Modifier::ControlLeft;
        case Key::ControlRight:
            return Modifier::ControlRight;
        case Key::MetaLeft:
            return Modifier::MetaLeft;
        case Key::MetaRight:
            return Modifier::MetaRight;
        case Key::ShiftLeft:
            return Modifier::ShiftLeft;
        case Key::ShiftRight:
            return Modifier::ShiftRight;
        case Key::AltLeft:
            return Modifier::AltLeft;
        case Key::AltGr:
            return Modifier::AltGr;
        default:
            return std::nullopt;
    }
}

// The held modifiers as a combination's four flags: either side of each,
// AltGr counting as Alt.
struct HeldFlags {
    bool ctrl = false;
    bool cmd = false;
    bool shift = false;
    bool alt = false;
    bool any() const { return ctrl || cmd || shift || alt; }
};

HeldFlags held_flags() {
    HeldFlags held;
    held.ctrl = modifier_held(Modifier::ControlLeft) || modifier_held(Modifier::ControlRight);
    held.cmd = modifier_held(Modifier::MetaLeft) || modifier_held(Modifier::MetaRight);
    held.shift = modifier_held(Modifier::ShiftLeft) || modifier_held(Modifier::ShiftRight);
    held.alt = modifier_held(Modifier::AltLeft) || modifier_held(Modifier::AltGr);
    return held;
}

std::uint64_t pack(std::int64_t code, bool ctrl, bool cmd, bool shift, bool alt) {
    std::uint64_t word = k_combo_present_bit | static_cast<std::uint32_t>(code);
    if (ctrl) word |= 1ULL << k_ctrl_bit;
    if (cmd) word |= 1ULL << k_cmd_bit;
    if (shift) word |= 1ULL << k_shift_bit;
    if (alt) word |= 1ULL << k_alt_bit;
    return word;
}

// Whether a Ctrl, Alt or Windows key other than `self` is held; Shift does
// not count.
bool other_blocking_modifier_held(Key self) {
    constexpr Key k_blocking[] = {Key::ControlLeft, Key::ControlRight, Key::AltLeft,
                                  Key::AltGr,       Key::MetaLeft,     Key::MetaRight};
    for (Key key : k_blocking)
        if (key != self && modifier_held(*modifier_of(key))) return true;
    return false;
}

std::string optional_text(std::optional<std::int64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// ---- Process-wide slots that are not plain atomics ----

struct CapturePoll {
    std::mutex mutex;
    std::optional<std::int64_t> at_ms;
};
CapturePoll& capture_poll() {
    static CapturePoll slot;
    return slot;
}

struct SenderSlot {
    std::mutex mutex;
    std::optional<HotkeySender> sender;
};
SenderSlot& sender_slot() {
    static SenderSlot slot;
    return slot;
}

// Serialises the slots-to-chords updates so an older set never lands last.
std::mutex& chords_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A thread that cannot be created leaves the dictation without its hotkey;
// the program stops rather than run half set up.
template <class F>
void spawn_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        log::error(k_app_log_target, "{}: {}", k_spawn_failed, e.what());
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(k_spawn_failed.size()), k_spawn_failed.data(), e.what());
        std::abort();
    }
}

Json combo_json(const config::Combo& combo) {
    return Json{{"keycode", combo.keycode},
                {"ctrl", combo.ctrl},
                {"cmd", combo.cmd},
                {"shift", combo.shift},
                {"alt", combo.alt}};
}

// The setting that stores a slot's combination.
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

}  // namespace

// ---- Combinations ----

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

std::uint64_t pack_combo(const config::Combo& combo) {
    return pack(combo.keycode, combo.ctrl, combo.cmd, combo.shift, combo.alt);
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
        part(fmt::format("KC{}", code));
    }
    return label;
}

config::Combo combo_from_config(const std::optional<std::string>& text, const config::Combo& fallback) {
    if (!text) return fallback;
    const Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded()) return fallback;
    auto combo = config::deserialize_combo(value);
    if (!combo) return fallback;
    // Windows+Alt with V, T, N or M is not accepted from the settings; the
    // default takes its place.
    const bool win_alt_only = combo->cmd && combo->alt && !combo->ctrl && !combo->shift;
    const std::int64_t k = combo->keycode;
    if (win_alt_only && (k == 9 || k == 17 || k == 45 || k == 46)) return fallback;
    return *combo;
}

std::optional<config::Combo> combo_in_slot(ComboAction action) {
    return unpack_combo(combo_slots()[static_cast<std::size_t>(action)].load());
}

void sync_swallowed_chords() {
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
    if (auto set = keyboard->set_swallowed_chords(std::move(chords)); !set)
        log::warn(k_listener_log_target, fmt::runtime(k_swallow_refused_log), set.error());
}

void set_combo(ComboAction action, const config::Combo& combo) {
    combo_slots()[static_cast<std::size_t>(action)].exchange(pack_combo(combo));
    log::info(k_listener_log_target, "[hotkey] combo {} set to {}", combo_action_name(action), key_label(combo));
    sync_swallowed_chords();
}

// ---- Key codes ----

std::int64_t mac_keycode(Key key) {
    for (const auto& row : k_mac_codes)
        if (row.key == key) return row.code;
    return k_no_code;
}

std::optional<std::int64_t> modifier_code(Key key) {
    for (const auto& row : k_modifier_codes)
        if (row.key == key) return row.code;
    return std::nullopt;
}

std::optional<Key> key_for_mac_keycode(std::int64_t code) {
    for (const auto& row : k_mac_codes)
        if (row.code == code) return row.key;
    return std::nullopt;
}

std::int64_t modifier_key_code(std::string_view name) {
    if (name.size() == 2 && (name[0] == 'f' || name[0] == 'F') && (name[1] == 'n' || name[1] == 'N')) return k_fn_code;
    for (const auto& row : k_hotkey_names)
        if (row.name == name) return row.code;
    return k_default_hotkey_keycode;
}

std::optional<std::string_view> capture_name(std::int64_t code) {
    for (const auto& row : k_capture_names)
        if (row.code == code) return row.name;
    return std::nullopt;
}

std::optional<Key> webview_code_key(std::string_view code) {
    for (const auto& row : k_webview_codes)
        if (row.code == code) return row.key;
    return std::nullopt;
}

// ---- Listener state ----

std::atomic<std::int64_t>& hotkey_keycode() {
    static std::atomic<std::int64_t> code{k_default_hotkey_keycode};
    return code;
}
std::atomic<bool>& hotkey_down() {
    static std::atomic<bool> down{false};
    return down;
}
std::array<std::atomic<std::uint64_t>, k_combo_count>& combo_slots() {
    static std::array<std::atomic<std::uint64_t>, k_combo_count> slots{};
    return slots;
}
std::atomic<std::int64_t>& swallowed_key() {
    static std::atomic<std::int64_t> code{k_no_code};
    return code;
}
std::atomic<std::int64_t>& last_modifier() {
    static std::atomic<std::int64_t> code{k_no_code};
    return code;
}
std::atomic<bool>& combo_capture() {
    static std::atomic<bool> on{false};
    return on;
}
std::atomic<std::uint64_t>& captured_combo() {
    static std::atomic<std::uint64_t> word{0};
    return word;
}

std::optional<std::int64_t> last_capture_poll() {
    auto& slot = capture_poll();
    std::lock_guard lock(slot.mutex);
    return slot.at_ms;
}

void record_capture_poll() {
    const std::int64_t now = clock::monotonic_ms();
    auto& slot = capture_poll();
    std::lock_guard lock(slot.mutex);
    slot.at_ms = now;
}

std::optional<HotkeySender> hotkey_sender() {
    auto& slot = sender_slot();
    std::lock_guard lock(slot.mutex);
    return slot.sender;
}

void reset_listener_state_for_tests() {
    hotkey_keycode() = k_default_hotkey_keycode;
    hotkey_down() = false;
    for (auto& slot : combo_slots()) slot = 0;
    swallowed_key() = k_no_code;
    last_modifier() = k_no_code;
    combo_capture() = false;
    captured_combo() = 0;
    synthetic_until() = 0;
    for (auto& flag : modifier_flags()) flag = false;
    {
        auto& poll = capture_poll();
        std::lock_guard lock(poll.mutex);
        poll.at_ms.reset();
    }
    std::optional<HotkeySender> dropped;
    {
        auto& slot = sender_slot();
        std::lock_guard lock(slot.mutex);
        dropped = std::move(slot.sender);
        slot.sender.reset();
    }
}

void set_hotkey_keycode(std::int64_t code) {
    hotkey_keycode() = code;
    hotkey_down() = false;
    log::info(k_listener_log_target, "[hotkey] target keycode updated to {}", code);
}

// ---- Classification ----

bool on_key_event(Key key, bool pressed, const HotkeySender& sender) {
    const std::optional<std::int64_t> mod_code = modifier_code(key);
    const bool modifier = mod_code.has_value();
    const std::int64_t code = mac_keycode(key);

    if (log::enabled(k_listener_log_target, log::Level::Debug))
        log::debug(k_listener_log_target, "[hotkey] key={} pressed={} mac={} mod={} target={}",
                   vesk::platform::key_name(key), pressed, code, optional_text(mod_code), hotkey_keycode().load());

    const bool outside_synthetic = hook_clock_ms() >= synthetic_until().load();

    if (outside_synthetic && pressed && moves_caret(key)) clear_last_insertion();

    if (modifier) modifier_flags()[static_cast<std::size_t>(*modifier_of(key))] = pressed;

    if (!pressed && code >= 0) {
        std::int64_t expected = code;
        if (swallowed_key().compare_exchange_strong(expected, k_no_code)) return true;
    }

    if (pressed) {
        if (modifier) last_modifier() = *mod_code;

        if (combo_capture().load() && !modifier && code >= 0) {
            const HeldFlags held = held_flags();
            if (held.any()) {
                captured_combo() = pack(code, held.ctrl, held.cmd, held.shift, held.alt);
                combo_capture() = false;
                return false;
            }
        }

        if (!modifier && key != Key::Escape && outside_synthetic && hotkey_down().load())
            sender.send(HotkeyEvent::OtherKey);
    }

    if (pressed && !modifier && code >= 0 && outside_synthetic) {
        const HeldFlags held = held_flags();
        for (ComboAction action : k_combo_match_order) {
            auto combo = combo_in_slot(action);
            if (!combo) continue;
            if (combo->ctrl == held.ctrl && combo->cmd == held.cmd && combo->shift == held.shift &&
                combo->alt == held.alt && combo->keycode == code) {
                sender.send(combo_event(action));
                swallowed_key() = code;
                return true;
            }
        }
    }

    if (pressed && key == Key::Escape) {
        sender.send(HotkeyEvent::Escape);
        return false;
    }

    if (modifier && *mod_code == hotkey_keycode().load()) {
        if (pressed) {
            if (!other_blocking_modifier_held(key) && !hotkey_down().exchange(true)) sender.send(HotkeyEvent::Pressed);
        } else if (hotkey_down().exchange(false)) {
            sender.send(HotkeyEvent::Released);
        }
        return false;
    }

    return false;
}

std::optional<KeyEvent> grab_callback(const KeyEvent& event, const HotkeySender& sender) {
    if (on_key_event(event.key, event.direction == KeyDirection::Down, sender)) return std::nullopt;
    return event;
}

// ---- Threads ----

bool install_hotkey_sender(const HotkeySender& sender) {
    auto& slot = sender_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.sender) return false;
    slot.sender = sender;
    return true;
}

void start_listener(HotkeySender sender) {
    install_hotkey_sender(sender);
    spawn_detached([sender = std::move(sender)]() mutable { run_listener(std::move(sender)); });
}

void run_listener(HotkeySender sender) {
    log::info(k_listener_log_target, "{}", k_listener_started_log);
    auto keyboard = vesk::platform::keyboard();
    if (!keyboard) {
        log::error(k_listener_log_target, fmt::runtime(k_grab_failed_log), k_no_keyboard_error);
        return;
    }
    sync_swallowed_chords();
    auto ran = keyboard->run_hook([&sender](const KeyEvent& event) { return !grab_callback(event, sender); });
    if (!ran) log::error(k_listener_log_target, fmt::runtime(k_grab_failed_log), ran.error());
}

void hotkey_event_relay(HotkeyReceiver from_hook, StampedSender to_hotkey_thread) {
    while (auto event = from_hook.recv()) {
        if (!to_hotkey_thread.send(StampedHotkeyEvent{clock::monotonic_ms(), *event})) return;
    }
}

void spawn_hotkey_threads(const vesk::shell::AppHandle& app, HotkeyThreadBody hotkey_thread_body) {
    auto [hook_tx, hook_rx] = channel::make_channel<HotkeyEvent>();
    auto [stamped_tx, stamped_rx] = channel::make_channel<StampedHotkeyEvent>();

    start_listener(hook_tx);
    spawn_detached([rx = std::move(hook_rx), tx = std::move(stamped_tx)]() mutable {
        hotkey_event_relay(std::move(rx), std::move(tx));
    });
    spawn_detached([body = std::move(hotkey_thread_body), rx = std::move(stamped_rx), app]() mutable {
        body(std::move(rx), app);
    });

    slots::slots().send_manual_start = [] {
        if (auto sender = hotkey_sender()) sender->send(HotkeyEvent::ManualStart);
    };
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
        set_combo(action, combo_from_config(text, default_combo(action)));
    }
}

void hotkey_startup(lib::AppState& state) {
    const auto cfg = state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    apply_hotkey_settings(cfg);
}

// ---- Commands ----

namespace {

using vesk::shell::Answer;

Answer set_hotkey_command(lib::CommandCall& call) {
    const std::string& name = call.text("name");
    set_hotkey_keycode(modifier_key_code(name));
    auto& state = call.state<lib::AppState>();
    // Load and save under one hold of the lock, so a settings save from
    // another window cannot land between them and be overwritten.
    Status saved = state.with_db([&](db::Connection& conn) {
        auto cfg = config::load_app_config(conn);
        cfg.hotkey = name;
        return config::save_app_config(conn, cfg);
    });
    if (!saved) return Answer::error(saved.error());
    call.app().emit(std::string(k_hotkey_changed_event), Json(name));
    return Answer::ok(nullptr);
}

Answer set_combo_hotkey_command(lib::CommandCall& call) {
    const std::string& name = call.text("name");
    const auto action = combo_action_for_slot(name);
    if (!action) return Answer::error(fmt::format(fmt::runtime(k_unknown_slot_error), name));
    const config::Combo combo = call.combo("combo");
    set_combo(*action, combo);
    auto& state = call.state<lib::AppState>();
    Status saved = state.with_db([&](db::Connection& conn) {
        auto cfg = config::load_app_config(conn);
        cfg.*combo_setting(*action) = config::serialize_combo(combo);
        return config::save_app_config(conn, cfg);
    });
    if (!saved) return Answer::error(saved.error());
    return Answer::ok(nullptr);
}

Answer get_combo_hotkeys_command(lib::CommandCall&) {
    Json out = Json::object();
    for (const auto& row : k_combo_rows)
        if (auto combo = combo_in_slot(row.action)) out[std::string(row.slot)] = combo_json(*combo);
    return Answer::ok(std::move(out));
}

Answer poll_hotkey_capture_command(lib::CommandCall&) {
    record_capture_poll();
    if (auto name = capture_name(last_modifier().load())) return Answer::ok(Json(std::string(*name)));
    return Answer::ok(nullptr);
}

Answer webview_key_command(lib::CommandCall& call) {
    const auto key = webview_code_key(call.text("code"));
    if (!key) return Answer::ok(nullptr);
    const bool pressed = call.boolean("pressed");
    if (auto sender = hotkey_sender()) on_key_event(*key, pressed, *sender);
    return Answer::ok(nullptr);
}

Answer start_hotkey_capture_command(lib::CommandCall&) {
    last_modifier() = k_no_code;
    return Answer::ok(nullptr);
}

Answer start_combo_hotkey_capture_command(lib::CommandCall&) {
    captured_combo() = 0;
    combo_capture() = true;
    return Answer::ok(nullptr);
}

Answer poll_combo_hotkey_capture_command(lib::CommandCall&) {
    // One exchange takes the capture, so two polls never both answer it.
    const std::uint64_t word = captured_combo().exchange(0);
    auto combo = unpack_combo(word);
    if (!combo) return Answer::ok(nullptr);
    combo_capture() = false;
    return Answer::ok(combo_json(*combo));
}

}  // namespace

void register_hotkey_commands() {
    lib::register_command("set_hotkey", set_hotkey_command);
    lib::register_command("set_combo_hotkey", set_combo_hotkey_command);
    lib::register_command("get_combo_hotkeys", get_combo_hotkeys_command);
    lib::register_command("poll_hotkey_capture", poll_hotkey_capture_command);
    lib::register_command("webview_key", webview_key_command);
    lib::register_command("start_hotkey_capture", start_hotkey_capture_command);
    lib::register_command("start_combo_hotkey_capture", start_combo_hotkey_capture_command);
    lib::register_command("poll_combo_hotkey_capture", poll_combo_hotkey_capture_command);
}

}  // namespace vesk_lib::hotkey::listener
