#include "hotkey/hotkey_commands.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/state.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "hotkey/combinations.h"
#include "hotkey/key_classification.h"
#include "hotkey/key_codes.h"
#include "hotkey/listener.h"
#include "platform/keyboard.h"
#include "util/json.h"

namespace vesk_lib::hotkey::listener {
namespace {

using vesk::shell::Answer;

// A combination as the settings screens receive it.
Json combo_json(const config::Combo& combo) {
    return Json{{"keycode", combo.keycode},
                {"ctrl", combo.ctrl},
                {"cmd", combo.cmd},
                {"shift", combo.shift},
                {"alt", combo.alt}};
}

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
    // In the order of the actions, as the settings screen lists them.
    for (std::size_t i = 0; i < k_combo_count; ++i) {
        const auto action = static_cast<ComboAction>(i);
        if (auto combo = combo_in_slot(action)) out[std::string(combo_slot_name(action))] = combo_json(*combo);
    }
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
    auto sender = hotkey_sender();
    if (!sender) return Answer::ok(nullptr);
    const auto keyboard = vesk::platform::keyboard();
    // Where the hook hears our own windows too, it is the one source of key
    // events: a page's copy arrives later than the hook's, after the
    // release perhaps, and would count as a press of its own.
    if (keyboard && keyboard->hook_sees_own_windows()) return Answer::ok(nullptr);
    // The page sees our own paste's modifiers too when it has the focus.
    const KeyOrigin origin =
        keyboard ? keyboard->page_key_origin(*key, pressed ? vesk::platform::KeyDirection::Down
                                                            : vesk::platform::KeyDirection::Up)
                 : KeyOrigin::Desktop;
    on_key_event(*key, pressed, *sender, origin);
    return Answer::ok(nullptr);
}

Answer start_hotkey_capture_command(lib::CommandCall&) {
    last_modifier() = k_no_key_code;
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
