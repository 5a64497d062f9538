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
#include "injector/hook_state.h"
#include "hotkey/listener.h"
#include "hotkey/listener_fixture.h"
#include "platform/keyboard.h"

namespace vesk_lib::hotkey::listener {
namespace {

using namespace std::chrono_literals;
using namespace fixture;
using config::Combo;
using vesk::platform::KeyEvent;

// Right Ctrl is the dictation key unless a case sets another. Its strokes are never swallowed: it
// only sends events, while a combination sends its event and takes its key from the focused
// program.
TEST_F(Listener, ClassifiesKeyStrokes) {
    struct Case {
        const char* what;
        std::vector<Stroke> strokes;
        std::vector<HotkeyEvent> events;
        std::vector<bool> swallowed;  // per stroke; empty: none
        // A case that leaves these two out runs with the default dictation key and the default
        // combinations.
        std::optional<std::int64_t> dictation_code = std::nullopt;
        std::optional<std::pair<ComboAction, Combo>> custom = std::nullopt;
    };
    const Key CR = k_dictation, CL = Key::ControlLeft, ML = Key::MetaLeft, MR = Key::MetaRight, SL = Key::ShiftLeft,
              SR = Key::ShiftRight, AL = Key::AltLeft, AG = Key::AltGr;
    // Ctrl, Alt, AltGr or Windows held at the press blocks the dictation key, and the release is
    // then silent because no press was marked. Shift doesn't block it. Auto-repeat differs by
    // kind: three downs of the dictation key send one Pressed, two downs of P under Win+Shift send
    // Repaste twice. A swallowed press also swallows the key's next release, even after the
    // modifiers went up; if the program got that release alone, it would see a key go up that
    // never went down.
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
        // fresh() comes before the case's own settings, and the next case counts on it: after the
        // one with left Alt, code 58, right Ctrl must be the dictation key again.
        fresh();
        if (c.dictation_code) set_hotkey_keycode(*c.dictation_code);
        if (c.custom) set_combo(c.custom->first, c.custom->second);
        const auto swallowed = play(c.strokes);
        EXPECT_EQ(events(), c.events);
        // An empty list means that no stroke is swallowed, so it is filled with one false per
        // stroke to match what play() returns.
        const auto expected_swallowed = c.swallowed.empty() ? std::vector<bool>(c.strokes.size(), false) : c.swallowed;
        EXPECT_EQ(swallowed, expected_swallowed);
        // The expected delivery follows from the same flags: of the six strokes of Win+Shift+P the
        // two of P are left out and four must arrive, in their order. This checks the flags
        // against what the program really got.
        std::vector<KeyEvent> passed;
        for (std::size_t i = 0; i < c.strokes.size(); ++i)
            if (!expected_swallowed[i]) passed.push_back({c.strokes[i].key, c.strokes[i].direction});
        EXPECT_EQ(keyboard->delivered(), passed) << "what reached the focused program";
    }
}

TEST_F(Listener, OurOwnStrokesNeitherMatchCombinationsNorCountAsOtherKeys) {
    start();
    announce_synthetic_stroke();  // the hook clock stands at 0: the window lasts until 300

    // P goes through as well: a chord that isn't acted on must not be swallowed, or our own paste
    // would lose its key.
    EXPECT_EQ(play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P)}),
              (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(modifier_held(Modifier::MetaLeft)) << "modifiers are tracked inside the window too";
    play({up(Key::ShiftLeft), up(Key::MetaLeft)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{});

    // C sends no OtherKey inside the window, although the dictation key is held.
    play({down(k_dictation), down(Key::C), up(Key::C), down(Key::Escape), up(Key::Escape), up(k_dictation)});
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Escape, E::Released}))
        << "the dictation key and Escape still count";

    // At 299 ms the window is still open, so Win+Shift+P does nothing.
    manual_clock->advance(299ms);
    play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P), up(Key::ShiftLeft), up(Key::MetaLeft)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{});

    // At exactly 300 ms the window is over: its end is not part of it.
    manual_clock->advance(1ms);
    play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P), up(Key::ShiftLeft), up(Key::MetaLeft)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{E::Repaste});
}

// Who plays a stroke: the user on a keyboard of their own, the user on the
// virtual device our strokes go through too (a remote or virtual keyboard,
// or xdotool), this program through send_key(), the same with a copy the
// desktop never reports, or nobody while the clock moves on.
enum class By { User, VirtualUser, Us, UsLost, Clock };
// wait is read for By::Clock only, and stroke for the others only.
struct Played {
    By by;
    Stroke stroke;
    std::chrono::milliseconds wait{};
};
Played user(Stroke s) { return {By::User, s}; }
Played virtual_user(Stroke s) { return {By::VirtualUser, s}; }
Played us(Stroke s) { return {By::Us, s}; }
Played us_lost(Stroke s) { return {By::UsLost, s}; }
// The stroke is a filler, as play_all() doesn't look at it when the clock moves.
Played pause_for(std::chrono::milliseconds ms) { return {By::Clock, down(Key::Unknown), ms}; }

// The dictation key of the end-to-end tests, which the paste presses too.
constexpr Key k_left_control = Key::ControlLeft;
// Must be the code of k_left_control: the tests set the dictation key by this code and play it by
// that name.
constexpr std::int64_t k_left_control_code = 59;

// Here our strokes are told apart one by one through their echoes, not by the announced window
// that the tests above use.
class OwnStrokesListener : public Listener {
protected:
    void SetUp() override {
        Listener::SetUp();
        // Sent keys come back to the hook as the desktop would report them, so the listener has to
        // recognise them as ours.
        keyboard->echo_sent_keys(true);
        start();
    }
    // Plays the strokes in order, each through the source it names. What the hook sees differs by
    // source: the user's own keyboard, the virtual device, the echo of a sent key, or nothing for
    // a lost one.
    void play_all(const std::vector<Played>& strokes) {
        for (const auto& p : strokes) {
            const Stroke& s = p.stroke;
            switch (p.by) {
                case By::User: play({s}); break;
                case By::VirtualUser:
                    if (s.direction == KeyDirection::Down)
                        keyboard->press(s.key, FakeKeyboard::Device::Virtual);
                    else
                        keyboard->release(s.key, FakeKeyboard::Device::Virtual);
                    break;
                case By::Us:
                case By::UsLost:
                    // The echo is off for a lost stroke alone and is switched on again right after
                    // it, so the strokes that follow are reported as usual.
                    keyboard->echo_sent_keys(p.by == By::Us);
                    ASSERT_TRUE(keyboard->send_key(s.key, s.direction));
                    keyboard->echo_sent_keys(true);
                    break;
                case By::Clock: manual_clock->advance(p.wait); break;
            }
        }
    }
};

TEST_F(OwnStrokesListener, OurOwnStrokesNeverStartStopOrCancelATake) {
    const Key CL = k_left_control;
    // Our paste presses left Ctrl, the very key that starts a take in this test, so a missed echo
    // would show up as a Pressed event.
    const std::vector<Played> paste = {us(down(CL)), us(down(Key::V)), us(up(Key::V)), us(up(CL))};
    // Puts the shared paste between the user's strokes. The first list is taken by value and
    // extended, so paste itself stays unchanged for the next case.
    auto with = [](std::vector<Played> before, const std::vector<Played>& middle, std::vector<Played> after) {
        before.insert(before.end(), middle.begin(), middle.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    struct Case {
        const char* what;
        std::vector<Played> strokes;
        std::vector<HotkeyEvent> events;
    };
    // When the virtual device already holds Ctrl, our press brings no echo, and the user's release
    // must still end the take. A lost echo is the same problem over time: after 1000 ms the
    // listener no longer waits for it, so the user's Ctrl on the same device counts as theirs.
    const Case cases[] = {
        {"the paste's Ctrl+V is no press of the dictation key", paste, {}},
        {"the user holds the dictation key on their keyboard across our Ctrl+V",
         with({user(down(CL))}, paste, {user(up(CL))}),
         {E::Pressed, E::Released}},
        {"the user holds it on the virtual device, which drops our press of the held key",
         with({virtual_user(down(CL))}, paste, {virtual_user(up(CL))}),
         {E::Pressed, E::Released}},
        {"the user's press right after our paste counts",
         with({}, paste, {virtual_user(down(CL)), virtual_user(up(CL))}),
         {E::Pressed, E::Released}},
        {"a combination and Escape of ours do nothing",
         {us(down(Key::MetaLeft)), us(down(Key::ShiftLeft)), us(down(Key::P)), us(up(Key::P)), us(up(Key::ShiftLeft)),
          us(up(Key::MetaLeft)), us(down(Key::Escape)), us(up(Key::Escape))},
         {}},
        {"our keys while the user holds the dictation key are no other key",
         {user(down(CL)), us(down(Key::C)), us(up(Key::C)), user(up(CL))},
         {E::Pressed, E::Released}},
        {"a stroke whose copy the desktop lost takes none of the user's after a second",
         {us_lost(down(CL)), us_lost(up(CL)), pause_for(1000ms), virtual_user(down(CL)), virtual_user(up(CL))},
         {E::Pressed, E::Released}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        set_hotkey_keycode(k_left_control_code);
        play_all(c.strokes);
        EXPECT_EQ(events(), c.events);
        // Both our strokes and the user's must leave no modifier marked as held, or the injector
        // would wait for a key nobody is pressing.
        EXPECT_FALSE(any_modifier_held());
        // Two seconds are longer than the one second after which a lost echo is given up.
        manual_clock->advance(2s);  // nothing of one case is awaited in the next
    }
}

TEST_F(OwnStrokesListener, OurOwnStrokesLeaveTheUsersKeysAsTheyAre) {
    set_hotkey_keycode(k_left_control_code);
    // Both modifiers are down on the desktop at this point, but neither was pressed by the user.
    play_all({us(down(Key::ControlLeft)), us(down(Key::ShiftLeft))});
    EXPECT_FALSE(any_modifier_held()) << "the injector waits for the user's modifiers, not ours";
    EXPECT_EQ(last_modifier().load(), k_no_key_code) << "a dictation-key capture takes the user's key only";

    combo_capture() = true;
    // With Ctrl and Shift still down from our strokes above, V would make a full combination if it
    // were the user's. The captured word stays 0, which means nothing captured.
    play_all({us(down(Key::V)), us(up(Key::V)), us(up(Key::ShiftLeft)), us(up(Key::ControlLeft))});
    EXPECT_EQ(captured_combo().load(), 0u);
    EXPECT_TRUE(combo_capture().load()) << "the capture goes on";
    // The capture is still open and takes the user's Ctrl+K as key code 40 with Ctrl alone;
    // nothing of our Shift is mixed in.
    play({down(Key::ControlLeft), down(Key::K), up(Key::K), up(Key::ControlLeft)});
    EXPECT_EQ(unpack_combo(captured_combo().load()), combo(40, true, false, false, false));

    {
        // The lock ends with this block, so the mutex is free when the strokes are played. The
        // value itself doesn't matter, only whether it is still there afterwards.
        std::lock_guard lock(last_insertion().mutex);
        last_insertion().value = LastInsertion{"42", U'.'};
    }
    play_all({us(down(Key::Backspace)), us(up(Key::Backspace))});
    std::lock_guard lock(last_insertion().mutex);
    EXPECT_TRUE(last_insertion().value.has_value()) << "the injector keeps track of what its own strokes do";
}

TEST_F(Listener, CaretKeysForgetTheLastInsertionOutsideOurOwnStrokes) {
    struct Case {
        Stroke stroke;
        bool inside_window;
        bool forgotten;
    };
    // Keys that move the caret or delete forget the insertion, and so do Return, Space and Tab. A
    // plain letter or a modifier doesn't, and neither does a release: up(Backspace) leaves the
    // value alone. The last case repeats Backspace inside the window, where the stroke counts as
    // ours.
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
        // A second is longer than the 300 ms window, so one announced in an earlier case can't
        // protect the next stroke.
        manual_clock->advance(1s);
        if (c.inside_window) announce_synthetic_stroke();
        {
            // Stored anew for each case, as the previous one may have cleared it.
            std::lock_guard lock(last_insertion().mutex);
            last_insertion().value = LastInsertion{"42", U'.'};
        }
        play({c.stroke});
        // Taken only after the stroke was played, and released at the end of each round.
        std::lock_guard lock(last_insertion().mutex);
        EXPECT_EQ(!last_insertion().value.has_value(), c.forgotten);
    }
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
