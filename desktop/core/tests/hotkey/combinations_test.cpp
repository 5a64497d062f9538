// The combinations: their labels, packed words and stored texts, and the
// start-up that loads them with the dictation key and reserves their keys.
#include "hotkey/combinations.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/settings.h"
#include "hotkey/listener.h"
#include "hotkey/listener_fixture.h"
#include "platform/keyboard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vesk_lib::hotkey::listener {
namespace {

using namespace fixture;
using config::Combo;
using vesk::platform::KeyChord;

// combo() takes the key code, then Ctrl, Win, Shift and Alt, while a label names the modifiers in
// the order Win, Ctrl, Alt, Shift: combo(0, true, true, true, true) reads "Win+Ctrl+Alt+Shift+A".
// Code 0 is the key A, not a missing key. A code without a label of its own is shown as KC and its
// number, so 122 gives KC122 and -1 gives KC-1.
TEST(HotkeyKeyCodes, LabelsOfCombinations) {
    const std::pair<Combo, const char*> cases[] = {
        {combo(35, false, true, true, false), "Win+Shift+P"},
        {combo(122, true, false, false, false), "Ctrl+KC122"},
        {combo(0, true, true, true, true), "Win+Ctrl+Alt+Shift+A"},
        {combo(49, false, false, true, false), "Shift+Space"},
        {combo(53, true, false, false, false), "Ctrl+Esc"},
        {combo(42, false, false, false, true), "Alt+\\"},
        {combo(47, false, false, false, false), "."},
        {combo(10, true, false, false, false), "Ctrl+KC10"},
        {combo(36, true, false, false, false), "Ctrl+KC36"},
        {combo(48, true, false, false, false), "Ctrl+KC48"},
        {combo(-1, false, false, false, false), "KC-1"},
    };
    for (const auto& [c, label] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(key_label(c), label);
    }
}

TEST(HotkeyKeyCodes, PackedCombinationsKeepEveryFieldInItsBit) {
    const Combo win_shift_p = combo(35, false, true, true, false);
    // Bit 63 marks the word as filled, the key code sits in the low bits, and Win and Shift
    // together set bits 33 and 34.
    EXPECT_EQ(pack_combo(win_shift_p), (1ULL << 63) | (1ULL << 33) | (1ULL << 34) | 35);
    // A has key code 0, so bit 63 is what keeps a bare A from packing to 0, the word of an empty
    // slot.
    EXPECT_EQ(pack_combo(combo(0, true, false, false, true)), (1ULL << 63) | (1ULL << 32) | (1ULL << 35));
    // The bare code 0 is the critical round trip: it must come back as a combination and not as
    // nullopt.
    for (const Combo& c : {win_shift_p, combo(0, false, false, false, false), combo(111, true, true, true, true)})
        EXPECT_EQ(unpack_combo(pack_combo(c)), c);
    EXPECT_EQ(unpack_combo(0), std::nullopt) << "a word of 0 is an empty slot";
}

// A stored text is taken whole or not at all: one missing or mistyped member gives the complete
// fallback, never a mix of stored and default fields.
TEST(HotkeyKeyCodes, StoredCombinations) {
    const Combo fallback = combo(16, false, true, true, false);
    struct Case {
        const char* what;
        // nullopt is a setting that was never stored, as opposed to a stored empty text.
        std::optional<std::string> text;
        Combo expected;
    };
    // The array form lists key code, ctrl, cmd, shift, alt, so [40,false,true,false,true] is
    // Win+Alt+K. Win+Alt with V, T, N or M is refused although it parses well. The refusal needs
    // exactly these modifiers: 17 with Win+Alt falls back, and 17 with Win+Alt+Shift is kept.
    const Case cases[] = {
        {"absent", std::nullopt, fallback},
        {"empty", std::string(""), fallback},
        {"not JSON", std::string("{keycode:"), fallback},
        {"a member missing", std::string(R"({"keycode":9,"ctrl":true,"cmd":false,"shift":false})"), fallback},
        {"a member of the wrong type",
         std::string(R"({"keycode":"9","ctrl":true,"cmd":false,"shift":false,"alt":false})"), fallback},
        {"an object", std::string(R"({"keycode":9,"ctrl":true,"cmd":false,"shift":false,"alt":false})"),
         combo(9, true, false, false, false)},
        {"an array", std::string("[40,false,true,false,true]"), combo(40, false, true, false, true)},
        {"Win+Alt+V", std::string(R"({"keycode":9,"ctrl":false,"cmd":true,"shift":false,"alt":true})"), fallback},
        {"Win+Alt+T", std::string(R"({"keycode":17,"ctrl":false,"cmd":true,"shift":false,"alt":true})"), fallback},
        {"Win+Alt+N", std::string(R"({"keycode":45,"ctrl":false,"cmd":true,"shift":false,"alt":true})"), fallback},
        {"Win+Alt+M", std::string(R"({"keycode":46,"ctrl":false,"cmd":true,"shift":false,"alt":true})"), fallback},
        {"Win+Alt+K is usable", std::string(R"({"keycode":40,"ctrl":false,"cmd":true,"shift":false,"alt":true})"),
         combo(40, false, true, false, true)},
        {"Win+Alt+Shift+T is usable", std::string(R"({"keycode":17,"ctrl":false,"cmd":true,"shift":true,"alt":true})"),
         combo(17, false, true, true, true)},
        {"Ctrl+Win+Alt+V is usable", std::string(R"({"keycode":9,"ctrl":true,"cmd":true,"shift":false,"alt":true})"),
         combo(9, true, true, false, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(combo_from_config(c.text, fallback), c.expected);
    }
}

TEST_F(Listener, StartUpLoadsTheDictationKeyAndTheCombinationsAndReservesTheirKeys) {
    vesk_test::TempDir dir;
    auto state = in_memory_state(dir.path());
    // Four slots get four kinds of text: an array, an object, one that doesn't parse and one that
    // parses but is refused. The manual start is left as loaded, so its default shows up below.
    state->with_db([](db::Connection& conn) {
        auto cfg = config::load_app_config(conn);
        cfg.hotkey = "LeftOption";
        cfg.combo_repaste = "[9,true,false,false,false]";
        cfg.combo_rewrite = R"({"keycode":15,"ctrl":true,"cmd":false,"shift":true,"alt":false})";
        cfg.combo_prompt = "not a combination";
        cfg.combo_translate = R"({"keycode":17,"ctrl":false,"cmd":true,"shift":false,"alt":true})";
        ASSERT_TRUE(config::save_app_config(conn, cfg));
    });
    // Set beforehand so that the check below proves that start-up clears a held key.
    hotkey_down() = true;
    vesk_test::LogCapture log;
    hotkey_startup(*state);

    EXPECT_EQ(hotkey_keycode(), 58);
    EXPECT_FALSE(hotkey_down());
    EXPECT_EQ(combo_in_slot(ComboAction::Repaste), combo(9, true, false, false, false));
    EXPECT_EQ(combo_in_slot(ComboAction::Rewrite), combo(15, true, false, true, false));
    EXPECT_EQ(combo_in_slot(ComboAction::Prompt), default_combo(ComboAction::Prompt));
    // The stored Win+Alt+T is refused, so the slot gets its default, Win+Shift+Y.
    EXPECT_EQ(combo_in_slot(ComboAction::Translate), combo(16, false, true, true, false));
    EXPECT_EQ(combo_in_slot(ComboAction::ManualStart), combo(2, false, true, true, false));

    std::vector<std::string> lines;
    // The text up to the first "] [" is cut and the second bracket kept: "[INFO] [hotkey] combo"
    // becomes "[hotkey] combo".
    for (const auto& line : log.lines())
        if (line.find("[hotkey]") != std::string::npos || line.find("[setup]") != std::string::npos)
            lines.push_back(line.substr(line.find("] [") + 2));
    // Comparing the whole list fixes the order too: the dictation key first, then the slots from
    // Repaste to ManualStart. A line logged twice would also fail.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[hotkey] target keycode updated to 58",
                         "[setup] hotkey from config: \"LeftOption\" \u2192 keycode 58",
                         "[hotkey] combo Repaste set to Ctrl+V",
                         "[hotkey] combo Rewrite set to Ctrl+Shift+R",
                         "[hotkey] combo Prompt set to Win+Shift+E",
                         "[hotkey] combo Translate set to Win+Shift+Y",
                         "[hotkey] combo ManualStart set to Win+Shift+D",
                     }));

    // Each slot reserves one chord, with the flags in the order of combo(). The dictation key has
    // none, since its strokes must reach the focused program.
    EXPECT_EQ(keyboard->swallowed_chords(), (std::vector<KeyChord>{{Key::V, true, false, false, false},
                                                                   {Key::R, true, false, true, false},
                                                                   {Key::E, false, true, true, false},
                                                                   {Key::Y, false, true, true, false},
                                                                   {Key::D, false, true, true, false}}));
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
