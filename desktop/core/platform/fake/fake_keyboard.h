#pragma once
// A scripted keyboard for tests. The test presses and releases keys as the
// user would; each event goes to the installed hook's callback on the
// test's thread (the fake plays the listener thread), and what the hook
// does not swallow reaches the "focused program", whose log the test reads.
// Strokes the program simulates are recorded, can be made to fail, and can
// be echoed into the hook the way a real desktop reports them: through the
// virtual device they share with remote and virtual keyboards, marked
// KeyOrigin::Own when the ledger (platform/own_strokes.h) claims them.
//
// Threading: every member is safe from any thread. The callback runs with
// no lock of the fake held.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/own_strokes.h"

namespace vesk::platform {


class FakeKeyboard final : public Keyboard {
public:
    KeyboardResult<void> run_hook(KeyCallback callback) override;
    void stop_hook() override;
    KeyboardResult<void> set_swallowed_chords(std::vector<KeyChord> chords) override;
    KeyboardResult<void> send_key(Key key, KeyDirection direction) override;
    KeyOrigin page_key_origin(Key key, KeyDirection direction) override;
    bool hook_sees_own_windows() const override;

    // Where a user's stroke comes from: a keyboard of its own, or the
    // virtual device that the simulated strokes go through too (on X11 the
    // XTest device, which remote and virtual keyboards and xdotool use). As
    // on X11, that device reports no second press of a modifier it holds
    // down already, and its strokes may be claimed as the program's own.
    enum class Device : std::uint8_t { Keyboard, Virtual };

    // The user's side. Each answers whether the hook swallowed the event;
    // without a running hook nothing is swallowed.
    bool press(Key key, Device device = Device::Keyboard);
    bool release(Key key, Device device = Device::Keyboard);
    // press then release.
    void tap(Key key);

    // run_hook() answers this error at once instead of running.
    void fail_hook(std::string error);
    // Waits until run_hook() is running (true) or the time-out passes.
    bool wait_for_hook(int timeout_ms = 2000);
    bool hook_running() const;

    // The strokes send_key() accepted, in order.
    std::vector<KeyEvent> sent() const;
    void clear_sent();
    // The next `successes` strokes are accepted, every later one fails
    // with the text until heal_send().
    void fail_send_after(std::size_t successes, std::string error);
    void heal_send();
    // Simulated strokes also go through the hook, as on a real desktop;
    // without this the desktop never reports them back.
    void echo_sent_keys(bool on);
    // The hook sees the keys of the program's own windows too, as the X11
    // hook does; off, only the pages see them (the answer of
    // hook_sees_own_windows()).
    void set_hook_sees_own_windows(bool on);

    // What reached the focused program: user events the hook let pass and
    // the simulated strokes.
    std::vector<KeyEvent> delivered() const;
    void clear_delivered();

    std::vector<KeyChord> swallowed_chords() const;

private:
    bool deliver(KeyEvent event, bool from_user, Device device);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<KeyCallback> m_callback;
    bool m_stop = false;
    std::optional<std::string> m_hook_error;
    std::vector<KeyEvent> m_sent;
    std::vector<KeyEvent> m_delivered;
    std::vector<KeyChord> m_chords;
    std::optional<std::size_t> m_successes_left;
    std::string m_fail_text;
    bool m_echo = false;
    bool m_hook_sees_own_windows = false;
    OwnStrokes m_own;
    std::set<Key> m_virtual_held;  // the keys the virtual device holds down
};

}  // namespace vesk::platform
