// The listener's threads on the scripted keyboard: a hook that cannot run,
// and the relay that stamps the events for the hotkey thread.
#include "hotkey/listener.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "slots/slots.h"
#include "hotkey/key_classification.h"
#include "hotkey/listener_fixture.h"
#include "platform/fake/fake_keyboard.h"
#include "shell/app.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/channel.h"

namespace vesk_lib::hotkey::listener {
namespace {

using namespace std::chrono_literals;
using namespace fixture;

// Polls a condition that another thread makes true; the wait only
// synchronises, it measures nothing.
using vesk_test::eventually;

// Exercises the listener at its two ends: what is left when the key hook cannot run, and how
// events travel from hook to consumer. The first test calls run_listener directly, then sends
// Escape through on_key_event. The second starts the real threads, where a relay stamps each event
// with the manual clock before the consumer sees it. The channel stays open as long as one sender
// lives, so shutdown takes two steps: stop the hook, then drop the stored sender.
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
        // Runs on the test's own thread, which works only because a hook that cannot start makes
        // run_listener return.
        run_listener(tx);
        EXPECT_TRUE(log.contains("[vesk_lib::hotkey::listener][INFO] " + std::string(k_listener_started_log)));
        EXPECT_TRUE(log.contains(c.line));
        auto sender = hotkey_sender();
        ASSERT_TRUE(sender);
        // False means the key is not swallowed; the event must still come out of the receiver
        // below.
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
    // Shared with the consumer's callback, so the promise stays valid even if a failed assertion
    // ends the test early.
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
    // The clock may move on only once the press has arrived, or its stamp could read 1244 instead
    // of 1234.
    ASSERT_TRUE(eventually([&] { return seen_events().size() == 1; }));
    manual_clock->advance(10ms);
    ASSERT_TRUE(slots::slots().send_manual_start);
    slots::slots().send_manual_start();  // a second launch with "--toggle"
    ASSERT_TRUE(eventually([&] { return seen_events().size() == 2; }));
    EXPECT_EQ(seen_events(), (std::vector<StampedHotkeyEvent>{{1234, E::Pressed}, {1244, E::ManualStart}}));

    keyboard->stop_hook();
    EXPECT_TRUE(eventually([&] { return !keyboard->hook_running(); }));
    // Ending the hook alone must not end the consumer, so here a timeout is the expected result.
    EXPECT_EQ(ended_future.wait_for(100ms), std::future_status::timeout) << "HOTKEY_SENDER still feeds it";
    reset_listener_state_for_tests();  // drops HOTKEY_SENDER, the last sender
    EXPECT_EQ(ended_future.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
