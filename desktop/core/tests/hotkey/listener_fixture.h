#pragma once
// The hotkey listener on the scripted keyboard: a fixture that runs the
// listener thread on a fake keyboard under a hand-moved clock, with the
// settings' defaults in effect, and plays key strokes through its hook.

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "slots/slots.h"
#include "app/state.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "config/store.h"
#include "hotkey/combinations.h"
#include "injector/hook_state.h"
#include "hotkey/key_codes.h"
#include "hotkey/listener.h"
#include "platform/fake/fake_keyboard.h"
#include "util/channel.h"
#include "util/clock.h"

namespace vesk_lib::hotkey::listener::fixture {

using vesk::platform::FakeKeyboard;
using vesk::platform::KeyDirection;
using E = HotkeyEvent;

// The default dictation key of the settings record is right Ctrl.
inline constexpr Key k_dictation = Key::ControlRight;

struct Stroke {
    Key key;
    KeyDirection direction;
};
inline Stroke down(Key key) { return {key, KeyDirection::Down}; }
inline Stroke up(Key key) { return {key, KeyDirection::Up}; }

inline config::Combo combo(std::int64_t keycode, bool ctrl, bool cmd, bool shift, bool alt) {
    return config::Combo{.keycode = keycode, .ctrl = ctrl, .cmd = cmd, .shift = shift, .alt = alt};
}

inline std::shared_ptr<lib::AppState> in_memory_state(const std::filesystem::path& dir) {
    auto store = config::open_app_db(":memory:");
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::make_shared<lib::AppState>(dir, std::move(*store));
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

}  // namespace vesk_lib::hotkey::listener::fixture
