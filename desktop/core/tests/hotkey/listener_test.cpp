// The hotkey listener on the scripted keyboard: what each key stroke sends
// on the hook's channel and what reaches the focused program, the window
// of our own simulated strokes, the captures of the settings screens, the
// combination texts and labels, the start-up and the commands.
#include "hotkey/listener.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/store.h"
#include "hotkey/hook_state.h"
#include "app/dispatcher.h"
#include "slots/slots.h"
#include "app/state.h"
#include "platform/fake/fake_keyboard.h"
#include "shell/app.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"

namespace vesk_lib::hotkey::listener {
namespace {

using namespace std::chrono_literals;
using config::Combo;
using vesk::platform::FakeKeyboard;
using vesk::platform::KeyChord;
using vesk::platform::KeyDirection;
using vesk::platform::KeyEvent;
using E = HotkeyEvent;

// The default dictation key of the settings record is right Ctrl.
constexpr Key k_dictation = Key::ControlRight;

struct Stroke {
    Key key;
    KeyDirection direction;
};
Stroke down(Key key) { return {key, KeyDirection::Down}; }
Stroke up(Key key) { return {key, KeyDirection::Up}; }

// Polls a condition that another thread makes true; the wait only
// synchronises, it measures nothing.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        reset_listener_state_for_tests();
        previous_clock = clock::install_clock(manual_clock);
        vesk::platform::install_keyboard(keyboard);
        apply_hotkey_settings(config::default_app_config());
    }

    void TearDown() override {
        keyboard->stop_hook();
        if (listener.joinable()) listener.join();
        vesk::platform::install_keyboard(nullptr);
        slots::slots().send_manual_start = nullptr;
        reset_listener_state_for_tests();
        clock::install_clock(previous_clock);
    }

    // Runs the listener on the scripted keyboard, with HOTKEY_SENDER set.
    void start() {
        auto [tx, rx] = channel::make_channel<HotkeyEvent>();
        receiver.emplace(std::move(rx));
        install_hotkey_sender(tx);
        listener = std::thread([tx = std::move(tx)]() mutable { run_listener(std::move(tx)); });
        ASSERT_TRUE(keyboard->wait_for_hook());
    }

    // Plays the strokes; answers which of them the hook swallowed.
    std::vector<bool> play(const std::vector<Stroke>& strokes) {
        std::vector<bool> swallowed;
        for (const auto& s : strokes)
            swallowed.push_back(s.direction == KeyDirection::Down ? keyboard->press(s.key) : keyboard->release(s.key));
        return swallowed;
    }

    std::vector<HotkeyEvent> events() {
        std::vector<HotkeyEvent> out;
        while (auto e = receiver->try_recv()) out.push_back(*e);
        return out;
    }

    // Forgets what earlier strokes left behind, with the settings' defaults
    // in effect again.
    void fresh() {
        for (auto& flag : modifier_flags()) flag = false;
        swallowed_key() = -1;
        apply_hotkey_settings(config::default_app_config());
        events();
        keyboard->clear_delivered();
    }

    std::shared_ptr<clock::ManualClock> manual_clock = std::make_shared<clock::ManualClock>();
    std::shared_ptr<clock::Clock> previous_clock;
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::optional<HotkeyReceiver> receiver;
    std::thread listener;
};

Combo combo(std::int64_t keycode, bool ctrl, bool cmd, bool shift, bool alt) {
    return Combo{.keycode = keycode, .ctrl = ctrl, .cmd = cmd, .shift = shift, .alt = alt};
}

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

TEST(HotkeyKeyCodes, DictationKeyNames) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"Fn", 63},
        {"fn", 63},
        {"\u2318", 54},
        {"RightCommand", 54},
        {"Right Command", 54},
        {"LeftCommand", 55},
        {"Left Command", 55},
        {"LeftOption", 58},
        {"Left Option", 58},
        {"Control", 59},
        {"LeftControl", 59},
        {"Left Control", 59},
        {"\u2325", 61},
        {"RightOption", 61},
        {"Right Option", 61},
        {"\u2303", 62},
        {"RightControl", 62},
        {"Right Control", 62},
        {"Option", 61},
        {"rightcontrol", 61},
        {"LeftShift", 61},
        {"", 61},
    };
    for (const auto& [name, code] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(modifier_key_code(name), code);
    }
}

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
    EXPECT_EQ(pack_combo(win_shift_p), (1ULL << 63) | (1ULL << 33) | (1ULL << 34) | 35);
    EXPECT_EQ(pack_combo(combo(0, true, false, false, true)), (1ULL << 63) | (1ULL << 32) | (1ULL << 35));
    for (const Combo& c : {win_shift_p, combo(0, false, false, false, false), combo(111, true, true, true, true)})
        EXPECT_EQ(unpack_combo(pack_combo(c)), c);
    EXPECT_EQ(unpack_combo(0), std::nullopt) << "a word of 0 is an empty slot";
}

TEST(HotkeyKeyCodes, StoredCombinations) {
    const Combo fallback = combo(16, false, true, true, false);
    struct Case {
        const char* what;
        std::optional<std::string> text;
        Combo expected;
    };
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

std::shared_ptr<lib::AppState> in_memory_state(const std::filesystem::path& dir) {
    auto store = config::open_app_db(":memory:");
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::make_shared<lib::AppState>(dir, std::move(*store));
}

TEST_F(Listener, StartUpLoadsTheDictationKeyAndTheCombinationsAndReservesTheirKeys) {
    vesk_test::TempDir dir;
    auto state = in_memory_state(dir.path());
    state->with_db([](db::Connection& conn) {
        auto cfg = config::load_app_config(conn);
        cfg.hotkey = "LeftOption";
        cfg.combo_repaste = "[9,true,false,false,false]";
        cfg.combo_rewrite = R"({"keycode":15,"ctrl":true,"cmd":false,"shift":true,"alt":false})";
        cfg.combo_prompt = "not a combination";
        cfg.combo_translate = R"({"keycode":17,"ctrl":false,"cmd":true,"shift":false,"alt":true})";
        ASSERT_TRUE(config::save_app_config(conn, cfg));
    });
    hotkey_down() = true;
    vesk_test::LogCapture log;
    hotkey_startup(*state);

    EXPECT_EQ(hotkey_keycode(), 58);
    EXPECT_FALSE(hotkey_down());
    EXPECT_EQ(combo_in_slot(ComboAction::Repaste), combo(9, true, false, false, false));
    EXPECT_EQ(combo_in_slot(ComboAction::Rewrite), combo(15, true, false, true, false));
    EXPECT_EQ(combo_in_slot(ComboAction::Prompt), default_combo(ComboAction::Prompt));
    EXPECT_EQ(combo_in_slot(ComboAction::Translate), combo(16, false, true, true, false));
    EXPECT_EQ(combo_in_slot(ComboAction::ManualStart), combo(2, false, true, true, false));

    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.find("[hotkey]") != std::string::npos || line.find("[setup]") != std::string::npos)
            lines.push_back(line.substr(line.find("] [") + 2));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[hotkey] target keycode updated to 58",
                         "[setup] hotkey from config: \"LeftOption\" \u2192 keycode 58",
                         "[hotkey] combo Repaste set to Ctrl+V",
                         "[hotkey] combo Rewrite set to Ctrl+Shift+R",
                         "[hotkey] combo Prompt set to Win+Shift+E",
                         "[hotkey] combo Translate set to Win+Shift+Y",
                         "[hotkey] combo ManualStart set to Win+Shift+D",
                     }));

    EXPECT_EQ(keyboard->swallowed_chords(), (std::vector<KeyChord>{{Key::V, true, false, false, false},
                                                                   {Key::R, true, false, true, false},
                                                                   {Key::E, false, true, true, false},
                                                                   {Key::Y, false, true, true, false},
                                                                   {Key::D, false, true, true, false}}));
}

TEST_F(Listener, AHookThatCannotRunIsLoggedAndTheFrontEndStillReachesTheChannel) {
    struct Case {
        const char* what;
        bool keyboard_installed;
        std::string line;
    };
    const Case cases[] = {
        {"the hook fails", true, "[ERROR] [hotkey] key grab failed: no XInput here"},
        {"no keyboard", false, "[ERROR] [hotkey] key grab failed: no keyboard facility is installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_listener_state_for_tests();
        auto failing = std::make_shared<FakeKeyboard>();
        failing->fail_hook("no XInput here");
        vesk::platform::install_keyboard(c.keyboard_installed ? failing : nullptr);
        auto [tx, rx] = channel::make_channel<HotkeyEvent>();
        vesk_test::LogCapture log;
        install_hotkey_sender(tx);
        run_listener(tx);
        EXPECT_TRUE(log.contains("[vesk_lib::hotkey::listener][INFO] " + std::string(k_listener_started_log)));
        EXPECT_TRUE(log.contains(c.line));
        auto sender = hotkey_sender();
        ASSERT_TRUE(sender);
        EXPECT_FALSE(on_key_event(Key::Escape, true, *sender));
        EXPECT_EQ(rx.try_recv(), E::Escape);
    }
}

TEST_F(Listener, TheThreadsStampEventsAndEndWhenTheSendersAreGone) {
    vesk_test::ShellHarness h;
    ASSERT_EQ(h.start(), "");
    struct Seen {
        std::mutex mutex;
        std::vector<StampedHotkeyEvent> events;
    };
    auto seen = std::make_shared<Seen>();
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    spawn_hotkey_threads(*h.handle, [seen, ended](StampedReceiver rx, vesk::shell::AppHandle) {
        while (auto e = rx.recv()) {
            std::lock_guard lock(seen->mutex);
            seen->events.push_back(*e);
        }
        ended->set_value();
    });
    ASSERT_TRUE(keyboard->wait_for_hook());
    auto seen_events = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->events;
    };

    manual_clock->advance(1234ms);
    EXPECT_FALSE(keyboard->press(k_dictation));
    ASSERT_TRUE(eventually([&] { return seen_events().size() == 1; }));
    manual_clock->advance(10ms);
    ASSERT_TRUE(slots::slots().send_manual_start);
    slots::slots().send_manual_start();  // a second launch with "--toggle"
    ASSERT_TRUE(eventually([&] { return seen_events().size() == 2; }));
    EXPECT_EQ(seen_events(), (std::vector<StampedHotkeyEvent>{{1234, E::Pressed}, {1244, E::ManualStart}}));

    keyboard->stop_hook();
    EXPECT_TRUE(eventually([&] { return !keyboard->hook_running(); }));
    EXPECT_EQ(ended_future.wait_for(100ms), std::future_status::timeout) << "HOTKEY_SENDER still feeds it";
    reset_listener_state_for_tests();  // drops HOTKEY_SENDER, the last sender
    EXPECT_EQ(ended_future.wait_for(5s), std::future_status::ready);
}

// ---- Commands, through the dispatcher of a running shell ----

class HotkeyCommands : public Listener {
protected:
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
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        Listener::TearDown();
    }

    // The call's answer: its value, or its error as {"error": text}.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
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
    hotkey_down() = true;
    vesk_test::LogCapture log;
    EXPECT_EQ(call("set_hotkey", {{"name", "LeftOption"}}), nullptr);
    EXPECT_EQ(hotkey_keycode(), 58);
    EXPECT_FALSE(hotkey_down());
    EXPECT_TRUE(log.contains("[hotkey] target keycode updated to 58"));
    EXPECT_EQ(setting(config::k_key_hotkey), "LeftOption");
    EXPECT_TRUE(h.desktop->wait_for_message("main", vesk::shell::encode_event("hotkey-changed", "LeftOption")));

    play({down(Key::AltLeft), up(Key::AltLeft)});
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Pressed, E::Released}));
}

TEST_F(HotkeyCommands, AFailedSaveIsAnsweredWhileTheNewKeyIsInEffect) {
    state->with_db([](db::Connection& conn) { ASSERT_TRUE(conn.execute_batch("DROP TABLE config")); });
    const Json answer = call("set_hotkey", {{"name", "Left Command"}});
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Config save error: ")) << answer.dump();
    EXPECT_EQ(hotkey_keycode(), 55);
    EXPECT_EQ(events_named("hotkey-changed"), 0u);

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
    EXPECT_EQ(setting(config::k_key_combo_translate),
              R"({"keycode":40,"ctrl":true,"cmd":false,"shift":false,"alt":true})");

    const auto chords = keyboard->swallowed_chords();
    EXPECT_NE(std::find(chords.begin(), chords.end(), KeyChord{Key::K, true, false, false, true}), chords.end());
    EXPECT_EQ(std::find(chords.begin(), chords.end(), KeyChord{Key::Y, false, true, true, false}), chords.end());

    EXPECT_EQ(play({down(Key::ControlLeft), down(Key::AltLeft), down(Key::K), up(Key::K)}),
              (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{E::Translate});

    const Json answers = call("get_combo_hotkeys");
    EXPECT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers["translate"], ctrl_alt_k);
    EXPECT_EQ(answers["repaste"],
              (Json{{"keycode", 35}, {"ctrl", false}, {"cmd", true}, {"shift", true}, {"alt", false}}));
    EXPECT_EQ(answers["manual_start"]["keycode"], 2);
}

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
    call("webview_key", {{"code", "Escape"}, {"pressed", true}});
    EXPECT_EQ(call("webview_key", {{"code", "KeyA"}, {"pressed", true}}), nullptr);
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{E::Escape, E::Escape}));
}

TEST_F(HotkeyCommands, WebviewKeysMapToTheModifiersTheyName) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"AltLeft", "LeftOption"},        {"AltRight", "RightOption"},  {"ControlLeft", "LeftControl"},
        {"ControlRight", "RightControl"}, {"MetaLeft", "LeftCommand"},  {"MetaRight", "RightCommand"},
        {"ShiftLeft", std::nullopt},      {"ShiftRight", std::nullopt},
    };
    for (const auto& [code, name] : cases) {
        SCOPED_TRACE(code);
        call("start_hotkey_capture");
        call("webview_key", {{"code", code}, {"pressed", true}});
        EXPECT_EQ(call("poll_hotkey_capture"), name ? Json(*name) : Json(nullptr));
        call("webview_key", {{"code", code}, {"pressed", false}});
    }
}

TEST_F(HotkeyCommands, DictationKeyCaptureAnswersTheLastModifierPressed) {
    EXPECT_EQ(call("start_hotkey_capture"), nullptr);
    manual_clock->advance(5000ms);
    EXPECT_EQ(call("poll_hotkey_capture"), nullptr);
    EXPECT_EQ(last_capture_poll(), 5000);

    play({down(Key::MetaRight), up(Key::MetaRight), down(Key::AltLeft), up(Key::AltLeft)});
    manual_clock->advance(100ms);
    EXPECT_EQ(call("poll_hotkey_capture"), "LeftOption");
    EXPECT_EQ(call("poll_hotkey_capture"), "LeftOption") << "a poll does not clear it";
    EXPECT_EQ(last_capture_poll(), 5100);

    play({down(Key::ShiftLeft), up(Key::ShiftLeft)});
    EXPECT_EQ(call("poll_hotkey_capture"), nullptr) << "Shift has no name";

    play({down(Key::ControlRight), up(Key::ControlRight)});
    EXPECT_EQ(call("start_hotkey_capture"), nullptr);
    EXPECT_EQ(call("poll_hotkey_capture"), nullptr);
}

TEST_F(HotkeyCommands, CombinationCaptureTakesAKeyWithModifiersAndLetsItPass) {
    EXPECT_EQ(call("start_combo_hotkey_capture"), nullptr);
    EXPECT_EQ(play({down(Key::K), up(Key::K)}), (std::vector<bool>{false, false}));
    EXPECT_EQ(call("poll_combo_hotkey_capture"), nullptr) << "K alone is no combination";

    keyboard->clear_delivered();
    EXPECT_EQ(play({down(Key::ControlLeft), down(Key::AltGr), down(Key::K), up(Key::K), up(Key::AltGr),
                    up(Key::ControlLeft)}),
              std::vector<bool>(6, false));
    EXPECT_EQ(keyboard->delivered().size(), 6u);
    EXPECT_EQ(call("poll_combo_hotkey_capture"),
              (Json{{"keycode", 40}, {"ctrl", true}, {"cmd", false}, {"shift", false}, {"alt", true}}));
    EXPECT_EQ(call("poll_combo_hotkey_capture"), nullptr) << "answered once";

    // While capturing, the keys of an existing combination are captured, not acted on.
    call("start_combo_hotkey_capture");
    EXPECT_EQ(play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P)}), std::vector<bool>(4, false));
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{});
    EXPECT_EQ(call("poll_combo_hotkey_capture"),
              (Json{{"keycode", 35}, {"ctrl", false}, {"cmd", true}, {"shift", true}, {"alt", false}}));
    EXPECT_FALSE(combo_capture());
    play({up(Key::ShiftLeft), up(Key::MetaLeft)});

    // Once answered, the combination acts again.
    play({down(Key::MetaLeft), down(Key::ShiftLeft), down(Key::P), up(Key::P)});
    EXPECT_EQ(events(), std::vector<HotkeyEvent>{E::Repaste});
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
