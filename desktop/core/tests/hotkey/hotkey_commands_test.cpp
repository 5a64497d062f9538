// The hotkey commands through the dispatcher of a running shell: setting
// and listing the dictation key and the combinations, the captures of the
// settings screens, and the key events of our own windows.
#include "hotkey/hotkey_commands.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/state.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "hotkey/combinations.h"
#include "hotkey/listener.h"
#include "hotkey/listener_fixture.h"
#include "platform/keyboard.h"
#include "shell/app.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/json.h"

namespace vesk_lib::hotkey::listener {
namespace {

using namespace std::chrono_literals;
using namespace fixture;
using vesk::platform::KeyChord;

// Each test sends commands through the running shell with call() and plays strokes on the scripted
// keyboard of the base class. Both ways end in the same hotkey state, which the tests read through
// events(), the slots and the stored settings.
class HotkeyCommands : public Listener {
protected:
    // The state must exist before h.start(), because the setup hook hands it to the app, and the
    // builder must have its handler and hook by then as well. A failed start ends SetUp() before
    // the listener starts, and GoogleTest then skips the test body but still runs TearDown().
    void SetUp() override {
        Listener::SetUp();
        state = in_memory_state(h.paths.data_dir);
        h.builder.invoke_handler(lib::invoke_handler);
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return Status{};
        });
        lib::register_injected_state<lib::AppState>("state");
        register_hotkey_commands();
        ASSERT_EQ(h.start(), "");
        start();
    }
    // The shell stops before the command registry is emptied, so no call can find it half gone.
    // Emptying it matters because SetUp() registers the commands anew for each test.
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        Listener::TearDown();
    }

    // The call's answer: its value, or its error as {"error": text}.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        // Parsing is told not to throw, so a garbled answer turns into {"unreadable": text} and
        // shows up in the failed comparison. A command that succeeds without a result gives null,
        // which is why tests compare with nullptr; an error is an object and can't be mistaken for
        // it.
        const std::string text = h.call("main", cmd, args.dump());
        Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded()) return Json{{"unreadable", text}};
        if (message.value("ok", false)) return message["value"];
        return Json{{"error", message["error"]}};
    }

    std::string setting(std::string_view key) {
        return state->with_db([&](db::Connection& conn) { return config::read_config_text(conn, key); })
            .value_or("<none>");
    }

    // Counts by searching the encoded messages received so far. It doesn't wait, unlike
    // wait_for_message(), so it suits a check that an event was not sent.
    std::size_t events_named(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& m : h.desktop->inbox("main"))
            if (m.find("\"event\":\"" + name + "\"") != std::string::npos) ++n;
        return n;
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
};

TEST_F(HotkeyCommands, SetHotkeySavesTheNameAndAnnouncesIt) {
    // A key marked as held would otherwise stay so after the change, as the release of the old key
    // no longer counts.
    hotkey_down() = true;
    vesk_test::LogCapture log;
    EXPECT_EQ(call("set_hotkey", {{"name", "LeftOption"}}), nullptr);
    EXPECT_EQ(hotkey_keycode(), 58);
    EXPECT_FALSE(hotkey_down());
    EXPECT_TRUE(log.contains("[hotkey] target keycode updated to 58"));
    EXPECT_EQ(setting(config::k_key_hotkey), "LeftOption");
    // The event carries the name that was set, not the key code 58.
    EXPECT_TRUE(h.desktop->wait_for_message("main", vesk::shell::encode_event("hotkey-changed", "LeftOption")));

    // The hook follows the new key at once: left Alt now starts and ends a take without a restart.
    play({down(Key::AltLeft), up(Key::AltLeft)});
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Released}));
}

TEST_F(HotkeyCommands, AFailedSaveIsAnsweredWhileTheNewKeyIsInEffect) {
    // Without its table the save fails while the database connection itself still works.
    state->with_db([](db::Connection& conn) { ASSERT_TRUE(conn.execute_batch("DROP TABLE config")); });
    const Json answer = call("set_hotkey", {{"name", "Left Command"}});
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Config save error: ")) << answer.dump();
    // The key is switched before the save, so code 55 is in effect despite the error, and the name
    // with a space is accepted as well. The event is held back because the save failed.
    EXPECT_EQ(hotkey_keycode(), 55);
    EXPECT_EQ(events_named("hotkey-changed"), 0u);

    // A combination follows the same order: Ctrl+V is in its slot although the answer is an error.
    const Json combo_answer =
        call("set_combo_hotkey",
             {{"name", "repaste"},
              {"combo", {{"keycode", 9}, {"ctrl", true}, {"cmd", false}, {"shift", false}, {"alt", false}}}});
    ASSERT_TRUE(combo_answer.contains("error")) << combo_answer.dump();
    EXPECT_EQ(combo_in_slot(ComboAction::Repaste), combo(9, true, false, false, false));
}

TEST_F(HotkeyCommands, SetComboHotkeyTakesEffectSavesAndMovesTheReservedKeys) {
    vesk_test::LogCapture log;
    const Json ctrl_alt_k = {{"keycode", 40}, {"ctrl", true}, {"cmd", false}, {"shift", false}, {"alt", true}};
    EXPECT_EQ(call("set_combo_hotkey", {{"name", "translate"}, {"combo", ctrl_alt_k}}), nullptr);
    EXPECT_TRUE(log.contains("[INFO] [hotkey] combo Translate set to Ctrl+Alt+K"));
    // The stored text is compared literally, so the member order and the lack of spaces are part
    // of the expectation.
    EXPECT_EQ(setting(config::k_key_combo_translate),
              R"({"keycode":40,"ctrl":true,"cmd":false,"shift":false,"alt":true})");

    // The new chord must be reserved and the old default Win+Shift+Y released; otherwise the
    // focused program would go on missing a key that no longer does anything here.
    const auto chords = keyboard->swallowed_chords();
    EXPECT_NE(std::find(chords.begin(), chords.end(), KeyChord{Key::K, true, false, false, true}), chords.end());
    EXPECT_EQ(std::find(chords.begin(), chords.end(), KeyChord{Key::Y, false, true, true, false}), chords.end());

    // Only K and its release are swallowed. The modifiers go through, since at their press nobody
    // can know what key will follow.
    EXPECT_EQ(play({down(Key::ControlLeft), down(Key::AltLeft), down(Key::K), up(Key::K)}),
              (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{E::Translate});

    // The answer holds every slot, the untouched ones with their defaults: re-paste is still
    // Win+Shift+P, key code 35.
    const Json answers = call("get_combo_hotkeys");
    EXPECT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers["translate"], ctrl_alt_k);
    EXPECT_EQ(answers["repaste"],
              (Json{{"keycode", 35}, {"ctrl", false}, {"cmd", true}, {"shift", true}, {"alt", false}}));
    EXPECT_EQ(answers["manual_start"]["keycode"], 2);
}

// The combination itself, Ctrl+V, is usable, so the slot name alone causes the error. The name
// must match in full: "paste" is not taken for "repaste".
TEST_F(HotkeyCommands, AnUnknownSlotChangesNothing) {
    const auto before = keyboard->swallowed_chords();
    const Json answer =
        call("set_combo_hotkey",
             {{"name", "paste"},
              {"combo", {{"keycode", 9}, {"ctrl", true}, {"cmd", false}, {"shift", false}, {"alt", false}}}});
    EXPECT_EQ(answer, (Json{{"error", "unknown combo slot: paste"}}));
    for (ComboAction action : k_combo_match_order) EXPECT_EQ(combo_in_slot(action), default_combo(action));
    EXPECT_EQ(keyboard->swallowed_chords(), before);
    EXPECT_EQ(setting(config::k_key_combo_repaste), "<none>") << "nothing stored";
}

TEST_F(HotkeyCommands, APressSeenByTheHookAndThePageCountsOnce) {
    // The hook's press marks the key as held, so the page's copy is taken as a repeat. The page's
    // release ends the take, and the hook's release then finds nothing held. events() hands out
    // what came since its last call, so the next part starts empty.
    EXPECT_FALSE(keyboard->press(k_dictation));
    EXPECT_EQ(call("webview_key", {{"code", "ControlRight"}, {"pressed", true}}), nullptr);
    EXPECT_EQ(call("webview_key", {{"code", "ControlRight"}, {"pressed", false}}), nullptr);
    EXPECT_FALSE(keyboard->release(k_dictation));
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Released}));

    // Inside our own windows only the page sees the keys.
    call("webview_key", {{"code", "ControlRight"}, {"pressed", true}});
    call("webview_key", {{"code", "ControlRight"}, {"pressed", false}});
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Released}));

    // Escape from both sources is sent twice; codes outside the nine do nothing.
    keyboard->press(Key::Escape);
    // Escape has no held state to merge the two copies, so each source sends its own event.
    call("webview_key", {{"code", "Escape"}, {"pressed", true}});
    EXPECT_EQ(call("webview_key", {{"code", "KeyA"}, {"pressed", true}}), nullptr);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Escape, E::Escape}));
}

TEST_F(HotkeyCommands, WhereTheHookHearsOurWindowsThePagesCopiesCountForNothing) {
    keyboard->set_hook_sees_own_windows(true);
    // A tap in our own window: the page's copies come after the hook's
    // release, and the press among them would start a second take.
    EXPECT_FALSE(keyboard->press(k_dictation));
    EXPECT_FALSE(keyboard->release(k_dictation));
    EXPECT_EQ(call("webview_key", {{"code", "ControlRight"}, {"pressed", true}}), nullptr);
    EXPECT_EQ(call("webview_key", {{"code", "ControlRight"}, {"pressed", false}}), nullptr);
    keyboard->press(Key::Escape);
    call("webview_key", {{"code", "Escape"}, {"pressed", true}});
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Released, E::Escape}));

    // Nor does a capture of the settings screen take a page's key.
    call("start_hotkey_capture");
    call("webview_key", {{"code", "AltLeft"}, {"pressed", true}});
    // With the hook blind to our windows the same page key would be captured as LeftOption; here
    // it is dropped and the capture stays empty.
    EXPECT_EQ(call("poll_hotkey_capture"), nullptr);
}

TEST_F(HotkeyCommands, ThePagesCopyOfOurOwnStrokeIsNoPress) {
    // Our window has the focus: the hook and the page both see the paste.
    keyboard->echo_sent_keys(true);
    // Each sent stroke is seen twice, first by the hook as an echo and then by the page, and
    // neither copy may start or end a take.
    for (auto direction : {KeyDirection::Down, KeyDirection::Up}) {
        ASSERT_TRUE(keyboard->send_key(k_dictation, direction));
        call("webview_key", {{"code", "ControlRight"}, {"pressed", direction == KeyDirection::Down}});
    }
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{});

    // The user's own press that follows counts, from the page alone too.
    call("webview_key", {{"code", "ControlRight"}, {"pressed", true}});
    // The clock hasn't moved since our strokes, so this pair counts because their page copies were
    // used up, not because time has passed.
    call("webview_key", {{"code", "ControlRight"}, {"pressed", false}});
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Released}));
}

// Alt is named Option and the Windows key Command, with the side in front: MetaRight gives
// RightCommand. Shift can't be a dictation key and has no name, so its capture answers null.
TEST_F(HotkeyCommands, WebviewKeysMapToTheModifiersTheyName) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"AltLeft", "LeftOption"},        {"AltRight", "RightOption"},  {"ControlLeft", "LeftControl"},
        {"ControlRight", "RightControl"}, {"MetaLeft", "LeftCommand"},  {"MetaRight", "RightCommand"},
        {"ShiftLeft", std::nullopt},      {"ShiftRight", std::nullopt},
    };
    for (const auto& [code, name] : cases) {
        SCOPED_TRACE(code);
        // A new capture clears the name of the previous round, so no case can pass on what an
        // earlier one left.
        call("start_hotkey_capture");
        call("webview_key", {{"code", code}, {"pressed", true}});
        EXPECT_EQ(call("poll_hotkey_capture"), name ? Json(*name) : Json(nullptr));
        call("webview_key", {{"code", code}, {"pressed", false}});
    }
}

TEST_F(HotkeyCommands, DictationKeyCaptureAnswersTheLastModifierPressed) {
    EXPECT_EQ(call("start_hotkey_capture"), nullptr);
    // Each poll records the clock's time: 5000 here and, after another 100 ms, 5100 below.
    manual_clock->advance(5000ms);
    EXPECT_EQ(call("poll_hotkey_capture"), nullptr);
    EXPECT_EQ(last_capture_poll(), 5000);

    // The later press replaces RightCommand, and the name stays after the key is released.
    play({down(Key::MetaRight), up(Key::MetaRight), down(Key::AltLeft), up(Key::AltLeft)});
    manual_clock->advance(100ms);
    EXPECT_EQ(call("poll_hotkey_capture"), "LeftOption");
    EXPECT_EQ(call("poll_hotkey_capture"), "LeftOption") << "a poll does not clear it";
    EXPECT_EQ(last_capture_poll(), 5100);

    // Shift replaces the captured key as well, so the earlier LeftOption is not offered again.
    play({down(Key::ShiftLeft), up(Key::ShiftLeft)});
    EXPECT_EQ(call("poll_hotkey_capture"), nullptr) << "Shift has no name";

    // Right Ctrl is captured first, so the null that follows shows that starting a capture clears
    // it.
    play({down(Key::ControlRight), up(Key::ControlRight)});
    EXPECT_EQ(call("start_hotkey_capture"), nullptr);
    EXPECT_EQ(call("poll_hotkey_capture"), nullptr);
}

TEST_F(HotkeyCommands, CombinationCaptureTakesAKeyWithModifiersAndLetsItPass) {
    EXPECT_EQ(call("start_combo_hotkey_capture"), nullptr);
    // A key without modifiers neither ends the capture nor is swallowed.
    EXPECT_EQ(play({down(Key::K), up(Key::K)}), (std::vector<bool>{false, false}));
    EXPECT_EQ(call("poll_combo_hotkey_capture"), nullptr) << "K alone is no combination";

    keyboard->clear_delivered();
    // Nothing is swallowed during a capture, so all six strokes reach the program. AltGr is
    // recorded as Alt.
    EXPECT_EQ(play({down(Key::ControlLeft), down(Key::AltGr), down(Key::K), up(Key::K), up(Key::AltGr),
                    up(Key::ControlLeft)}),
              std::vector<bool>(6, false));
    EXPECT_EQ(keyboard->delivered().size(), 6u);
    EXPECT_EQ(call("poll_combo_hotkey_capture"),
              (Json{{"keycode", 40}, {"ctrl", true}, {"cmd", false}, {"shift", false}, {"alt", true}}));
    // Unlike the dictation key's poll, this one empties the answer when it is read.
    EXPECT_EQ(call("poll_combo_hotkey_capture"), nullptr) << "answered once";

    // While capturing, the keys of an existing combination are captured, not acted on.
    call("start_combo_hotkey_capture");
    EXPECT_EQ(play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P)}), std::vector<bool>(4, false));
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{});
    EXPECT_EQ(call("poll_combo_hotkey_capture"),
              (Json{{"keycode", 35}, {"ctrl", false}, {"cmd", true}, {"shift", true}, {"alt", false}}));
    EXPECT_FALSE(combo_capture());
    // The modifiers must go up here, so that the next Win+Shift+P begins with none held.
    play({up(Key::ShiftLeft), up(Key::MetaLeft)});

    // Once answered, the combination acts again.
    play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{E::Repaste});
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
