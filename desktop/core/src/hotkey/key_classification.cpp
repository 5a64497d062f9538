/*
 * Turns a key event into updates of the listener's shared atomics and events on the channel, and
 * tells the caller whether to swallow the stroke. on_key_event() works in a fixed order: held
 * modifiers, release of a swallowed key, combination capture, combination match, Escape, dictation
 * key. A step that returns hides the event from the later ones. The match reads the slots that
 * set_combo() fills, and a finished capture waits in captured_combo() for the front end's poll.
 */
#include "hotkey/key_classification.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/app_config.h"
#include "hotkey/combinations.h"
#include "injector/hook_state.h"
#include "hotkey/key_codes.h"
#include "logging.h"

namespace vesk_lib::hotkey::listener {
namespace {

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

// Must cover each key that modifier_code() knows: on_key_event() tests with that function and then
// dereferences this result unchecked.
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

// Whether a Ctrl, Alt or Windows key other than `self` is held; Shift does
// not count.
bool other_blocking_modifier_held(Key self) {
    constexpr Key k_blocking[] = {Key::ControlLeft, Key::ControlRight, Key::AltLeft,
                                  Key::AltGr,       Key::MetaLeft,     Key::MetaRight};
    // on_key_event() has already marked self as held when it asks, so without the exclusion a
    // Ctrl, Alt or Windows dictation key would block itself.
    for (Key key : k_blocking)
        if (key != self && modifier_held(*modifier_of(key))) return true;
    return false;
}

std::string optional_text(std::optional<std::int64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

bool on_key_event(Key key, bool pressed, const HotkeySender& sender, KeyOrigin origin) {
    const std::optional<std::int64_t> mod_code = modifier_code(key);
    const bool modifier = mod_code.has_value();
    const std::int64_t code = mac_keycode(key);

    if (log::enabled(k_listener_log_target, log::Level::Debug))
        log::debug(k_listener_log_target, "[hotkey] key={} pressed={} mac={} mod={} target={}",
                   vesk::platform::key_name(key), pressed, code, optional_text(mod_code), hotkey_keycode().load());

    // The listener's state stands for the user's keys, whoever else holds
    // them too; our own stroke changes none of it and sends nothing.
    if (origin == KeyOrigin::Own) return false;

    const bool outside_synthetic = hook_clock_ms() >= synthetic_until().load();

    if (outside_synthetic && pressed && moves_caret(key)) clear_last_insertion();

    // Recorded inside the synthetic window too; a change missed there would leave wrong flags for
    // later matches.
    if (modifier) modifier_flags()[static_cast<std::size_t>(*modifier_of(key))] = pressed;

    if (!pressed && code >= 0) {
        // The copy is needed because a failed compare_exchange_strong() overwrites it. Requiring
        // code >= 0 keeps a key without a code (-1) from matching the empty slot, also -1.
        // Modifiers play no part, so letting go of Windows before P still swallows P's release.
        std::int64_t expected = code;
        if (swallowed_key().compare_exchange_strong(expected, k_no_key_code)) return true;
    }

    if (pressed) {
        if (modifier) last_modifier() = *mod_code;

        // Runs before the match below, so pressing a combination already in use records it instead
        // of triggering it. A key pressed with no modifier held is not taken, and the capture
        // stays armed.
        if (combo_capture().load() && !modifier && code >= 0) {
            const HeldFlags held = held_flags();
            if (held.any()) {
                captured_combo() = pack_combo(config::Combo{
                    .keycode = code, .ctrl = held.ctrl, .cmd = held.cmd, .shift = held.shift, .alt = held.alt});
                combo_capture() = false;
                return false;
            }
        }

        // Escape has its own event below. Nothing returns here, so a combination pressed while the
        // dictation key is down sends OtherKey and then its own event.
        if (!modifier && key != Key::Escape && outside_synthetic && hotkey_down().load())
            sender.send(HotkeyEvent::OtherKey);
    }

    if (pressed && !modifier && code >= 0 && outside_synthetic) {
        const HeldFlags held = held_flags();
        for (ComboAction action : k_combo_match_order) {
            auto combo = combo_in_slot(action);
            if (!combo) continue;
            // All four flags must be equal: with Win+Shift+P set, Ctrl+Win+Shift+P does not match.
            // If two slots hold the same combination, the first in match order wins.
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
            // The modifier test comes before the exchange, so a blocked press leaves hotkey_down()
            // false and its release sends nothing. Repeated presses find it already true and send
            // nothing either.
            if (!other_blocking_modifier_held(key) && !hotkey_down().exchange(true)) sender.send(HotkeyEvent::Pressed);
        } else if (hotkey_down().exchange(false)) {
            // Other modifiers are not looked at here, so a Ctrl pressed during the hold does not
            // hold back Released.
            sender.send(HotkeyEvent::Released);
        }
        return false;
    }

    return false;
}

}  // namespace vesk_lib::hotkey::listener
