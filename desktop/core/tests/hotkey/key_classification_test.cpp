// The classification of key strokes on the scripted keyboard: what each
// stroke sends on the hook's channel and what reaches the focused program,
// the window of our own simulated strokes, and the caret keys that forget
// the last insertion.
#include "hotkey/key_classification.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/combinations.h"
#include "hotkey/hook_state.h"
#include "hotkey/listener.h"
#include "hotkey/listener_fixture.h"
#include "platform/keyboard.h"

namespace vesk_lib::hotkey::listener {
namespace {

using namespace std::chrono_literals;
using namespace fixture;
using config::Combo;
using vesk::platform::KeyEvent;

TEST_F(Listener, ClassifiesKeyStrokes) {
    struct Case {
        const char* what;
        std::vector<Stroke> strokes;
        std::vector<HotkeyEvent> events;
        std::vector<bool> swallowed;  // per stroke; empty: none
        std::optional<std::int64_t> dictation_code = std::nullopt;
        std::optional<std::pair<ComboAction, Combo>> custom = std::nullopt;
    };
    const Key CR = k_dictation, CL = Key::ControlLeft, ML = Key::MetaLeft, MR = Key::MetaRight, SL = Key::ShiftLeft,
              SR = Key::ShiftRight, AL = Key::AltLeft, AG = Key::AltGr;
    const Case cases[] = {
        {"the dictation key with its auto-repeat sends one press and one release",
         {down(CR), down(CR), down(CR), up(CR)},
         {E::Pressed, E::Released},
         {}},
        {"Shift held does not stop the dictation key",
         {down(SL), down(CR), up(CR), up(SL)},
         {E::Pressed, E::Released},
         {}},
        {"left Ctrl held stops it", {down(CL), down(CR), up(CR), up(CL)}, {}, {}},
        {"left Alt held stops it", {down(AL), down(CR), up(CR), up(AL)}, {}, {}},
        {"AltGr held stops it", {down(AG), down(CR), up(CR), up(AG)}, {}, {}},
        {"a Windows key held stops it", {down(MR), down(CR), up(CR), up(MR)}, {}, {}},
        {"a release never marked held sends nothing", {up(CR)}, {}, {}},
        {"left Alt as the dictation key is not stopped by itself",
         {down(AL), down(AL), up(AL)},
         {E::Pressed, E::Released},
         {},
         58},
        {"other keys while it is held send OtherKey, keys without a code too",
         {down(CR), down(Key::C), up(Key::C), down(Key::ArrowLeft), up(Key::ArrowLeft), up(CR)},
         {E::Pressed, E::OtherKey, E::OtherKey, E::Released},
         {}},
        {"a modifier while it is held is no other key",
         {down(CR), down(SL), up(SL), up(CR)},
         {E::Pressed, E::Released},
         {}},
        {"other keys without the dictation key send nothing", {down(Key::C), up(Key::C)}, {}, {}},
        {"Escape", {down(Key::Escape), up(Key::Escape)}, {E::Escape}, {}},
        {"Escape while the dictation key is held is Escape, not another key",
         {down(CR), down(Key::Escape), up(Key::Escape), up(CR)},
         {E::Pressed, E::Escape, E::Released},
         {}},
        {"Win+Shift+P re-pastes; P and its release are swallowed, the modifiers pass",
         {down(ML), down(SL), down(Key::P), up(Key::P), up(SL), up(ML)},
         {E::Repaste},
         {false, false, true, true, false, false}},
        {"the right-hand modifiers count the same",
         {down(MR), down(SR), down(Key::P), up(Key::P), up(SR), up(MR)},
         {E::Repaste},
         {false, false, true, true, false, false}},
        {"Win+Shift+N rewrites",
         {down(ML), down(SL), down(Key::N), up(Key::N)},
         {E::Rewrite},
         {false, false, true, true}},
        {"Win+Shift+E prompts",
         {down(ML), down(SL), down(Key::E), up(Key::E)},
         {E::Prompt},
         {false, false, true, true}},
        {"Win+Shift+Y translates",
         {down(ML), down(SL), down(Key::Y), up(Key::Y)},
         {E::Translate},
         {false, false, true, true}},
        {"Win+Shift+D starts by hand",
         {down(ML), down(SL), down(Key::D), up(Key::D)},
         {E::ManualStart},
         {false, false, true, true}},
        {"an extra modifier is no match", {down(CL), down(ML), down(SL), down(Key::P), up(Key::P)}, {}, {}},
        {"a missing modifier is no match", {down(ML), down(Key::P), up(Key::P), up(ML)}, {}, {}},
        {"each auto-repeat of a combination's key sends again; its release is swallowed once",
         {down(ML), down(SL), down(Key::P), down(Key::P), up(Key::P), up(SL), up(ML)},
         {E::Repaste, E::Repaste},
         {false, false, true, true, true, false, false}},
        {"the key's release is swallowed after its modifiers went up",
         {down(ML), down(SL), down(Key::P), up(SL), up(ML), up(Key::P), down(Key::P), up(Key::P)},
         {E::Repaste},
         {false, false, true, false, false, true, false, false}},
        {"AltGr counts as Alt in a combination",
         {down(CL), down(AG), down(Key::K), up(Key::K), up(AG), up(CL)},
         {E::Rewrite},
         {false, false, true, true, false, false},
         std::nullopt,
         std::pair{ComboAction::Rewrite, combo(40, true, false, false, true)}},
        {"a combination on Escape takes it from the Escape event",
         {down(CL), down(Key::Escape), up(Key::Escape), up(CL)},
         {E::Prompt},
         {false, true, true, false},
         std::nullopt,
         std::pair{ComboAction::Prompt, combo(53, true, false, false, false)}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        if (c.dictation_code) set_hotkey_keycode(*c.dictation_code);
        if (c.custom) set_combo(c.custom->first, c.custom->second);
        const auto swallowed = play(c.strokes);
        EXPECT_EQ(events(), c.events);
        const auto expected_swallowed = c.swallowed.empty() ? std::vector<bool>(c.strokes.size(), false) : c.swallowed;
        EXPECT_EQ(swallowed, expected_swallowed);
        std::vector<KeyEvent> passed;
        for (std::size_t i = 0; i < c.strokes.size(); ++i)
            if (!expected_swallowed[i]) passed.push_back({c.strokes[i].key, c.strokes[i].direction});
        EXPECT_EQ(keyboard->delivered(), passed) << "what reached the focused program";
    }
}

TEST_F(Listener, OurOwnStrokesNeitherMatchCombinationsNorCountAsOtherKeys) {
    start();
    announce_synthetic_stroke();  // the hook clock stands at 0: the window lasts until 300

    EXPECT_EQ(play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P)}),
              (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(modifier_held(Modifier::MetaLeft)) << "modifiers are tracked inside the window too";
    play({up(Key::ShiftLeft), up(Key::MetaLeft)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{});

    play({down(k_dictation), down(Key::C), up(Key::C), down(Key::Escape), up(Key::Escape), up(k_dictation)});
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Escape, E::Released}))
        << "the dictation key and Escape still count";

    manual_clock->advance(299ms);
    play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P), up(Key::ShiftLeft), up(Key::MetaLeft)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{});

    manual_clock->advance(1ms);
    play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P), up(Key::ShiftLeft), up(Key::MetaLeft)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{E::Repaste});
}

TEST_F(Listener, CaretKeysForgetTheLastInsertionOutsideOurOwnStrokes) {
    struct Case {
        Stroke stroke;
        bool inside_window;
        bool forgotten;
    };
    const Case cases[] = {
        {down(Key::Backspace), false, true},   {down(Key::Delete), false, true},
        {down(Key::ArrowUp), false, true},     {down(Key::ArrowRight), false, true},
        {down(Key::Home), false, true},        {down(Key::End), false, true},
        {down(Key::PageDown), false, true},    {down(Key::Return), false, true},
        {down(Key::NumpadEnter), false, true}, {down(Key::Space), false, true},
        {down(Key::Tab), false, true},         {up(Key::Backspace), false, false},
        {down(Key::C), false, false},          {down(Key::ShiftLeft), false, false},
        {down(Key::Backspace), true, false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vesk::platform::key_name(c.stroke.key)) +
                     (c.stroke.direction == KeyDirection::Down ? " down" : " up") +
                     (c.inside_window ? " inside the window" : ""));
        manual_clock->advance(1s);
        if (c.inside_window) announce_synthetic_stroke();
        {
            std::lock_guard lock(last_insertion().mutex);
            last_insertion().value = LastInsertion{"42", U'.'};
        }
        play({c.stroke});
        std::lock_guard lock(last_insertion().mutex);
        EXPECT_EQ(!last_insertion().value.has_value(), c.forgotten);
    }
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
