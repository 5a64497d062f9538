/*
 * Plays both the desktop's key hook and the focused program. run_hook() parks its thread until
 * stop_hook(), while press(), release() and echoed send_key() strokes run the stored callback on
 * the calling thread through deliver(). One mutex guards the scripted state, and m_changed signals
 * the hook's start, stop request and end. A test calls wait_for_hook() before pressing keys, as
 * strokes delivered earlier meet no callback.
 */
#include "platform/fake/fake_keyboard.h"

#include <chrono>

#include "util/clock.h"

namespace vesk::platform {

KeyboardResult<void> FakeKeyboard::run_hook(KeyCallback callback) {
    std::unique_lock lock(m_mutex);
    if (m_hook_error) return std::unexpected(*m_hook_error);
    m_stop = false;
    m_callback = std::move(callback);
    // Wakes wait_for_hook(), which waits for the callback to be set.
    m_changed.notify_all();
    // The wait gives up the mutex while it blocks, so other threads can deliver keys and call
    // stop_hook().
    m_changed.wait(lock, [&] { return m_stop; });
    // From here hook_running() is false and new strokes are no longer swallowed.
    m_callback.reset();
    m_stop = false;
    m_changed.notify_all();
    return {};
}

void FakeKeyboard::stop_hook() {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_changed.notify_all();
}

KeyboardResult<void> FakeKeyboard::set_swallowed_chords(std::vector<KeyChord> chords) {
    std::lock_guard lock(m_mutex);
    m_chords = std::move(chords);
    return {};
}

KeyboardResult<void> FakeKeyboard::send_key(Key key, KeyDirection direction) {
    bool echo = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_successes_left) {
            // After fail_send_after(2, ...) the count goes 2, 1, 0 over two accepted strokes; the
            // third fails here and is neither recorded nor delivered.
            if (*m_successes_left == 0) return std::unexpected(m_fail_text);
            --*m_successes_left;
        }
        m_sent.push_back({key, direction});
        // Must come before deliver(), whose claim for the hook looks the stroke up in this ledger.
        m_own.record(key, direction, vesk_lib::clock::monotonic_ms());
        echo = m_echo;
        // An echoed stroke is logged by deliver() instead, so it is not logged twice.
        if (!echo) m_delivered.push_back({key, direction});
    }
    if (echo) deliver({key, direction}, false, Device::Virtual);
    return {};
}

KeyOrigin FakeKeyboard::page_key_origin(Key key, KeyDirection direction) {
    return m_own.claim(KeyReader::Page, key, direction, vesk_lib::clock::monotonic_ms());
}

bool FakeKeyboard::deliver(KeyEvent event, bool from_user, Device device) {
    // A copy, so the callback can run after the lock is released and may itself call send_key() or
    // stop_hook() without deadlock.
    std::optional<KeyCallback> callback;
    {
        std::lock_guard lock(m_mutex);
        if (device == Device::Virtual) {
            const bool down = event.direction == KeyDirection::Down;
            // Nothing reports a second press of a modifier the device holds.
            if (down && is_modifier_key(event.key) && m_virtual_held.contains(event.key)) return false;
            // Repeated presses of ordinary keys get this far and still reach the hook; the set
            // simply keeps one entry.
            if (down)
                m_virtual_held.insert(event.key);
            else
                m_virtual_held.erase(event.key);
            // This covers user strokes on the virtual device too, so one of those can also be
            // marked as the program's own.
            event.origin = m_own.claim(KeyReader::Hook, event.key, event.direction, vesk_lib::clock::monotonic_ms());
        }
        callback = m_callback;
    }
    bool swallowed = callback && (*callback)(event);
    // Simulated strokes always reach the program; the desktop does not let
    // a hook take back what the program itself typed.
    if (!swallowed || !from_user) {
        std::lock_guard lock(m_mutex);
        m_delivered.push_back({event.key, event.direction});
    }
    // Stays false for simulated strokes, whatever the callback answered, because they were
    // delivered.
    return swallowed && from_user;
}

bool FakeKeyboard::press(Key key, Device device) { return deliver({key, KeyDirection::Down}, true, device); }
bool FakeKeyboard::release(Key key, Device device) { return deliver({key, KeyDirection::Up}, true, device); }
void FakeKeyboard::tap(Key key) {
    press(key);
    release(key);
}

void FakeKeyboard::fail_hook(std::string error) {
    std::lock_guard lock(m_mutex);
    m_hook_error = std::move(error);
}

bool FakeKeyboard::wait_for_hook(int timeout_ms) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_callback.has_value(); });
}

bool FakeKeyboard::hook_running() const {
    std::lock_guard lock(m_mutex);
    return m_callback.has_value();
}

std::vector<KeyEvent> FakeKeyboard::sent() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void FakeKeyboard::clear_sent() {
    // Clears the log alone; the ledger and the remaining successes are kept.
    std::lock_guard lock(m_mutex);
    m_sent.clear();
}

void FakeKeyboard::fail_send_after(std::size_t successes, std::string error) {
    std::lock_guard lock(m_mutex);
    m_successes_left = successes;
    m_fail_text = std::move(error);
}

void FakeKeyboard::heal_send() {
    std::lock_guard lock(m_mutex);
    m_successes_left.reset();
}

void FakeKeyboard::echo_sent_keys(bool on) {
    std::lock_guard lock(m_mutex);
    m_echo = on;
}

void FakeKeyboard::set_hook_sees_own_windows(bool on) {
    std::lock_guard lock(m_mutex);
    // Changes only the answer of hook_sees_own_windows(); deliver() does not consult it.
    m_hook_sees_own_windows = on;
}

bool FakeKeyboard::hook_sees_own_windows() const {
    std::lock_guard lock(m_mutex);
    return m_hook_sees_own_windows;
}

std::vector<KeyEvent> FakeKeyboard::delivered() const {
    std::lock_guard lock(m_mutex);
    return m_delivered;
}

void FakeKeyboard::clear_delivered() {
    std::lock_guard lock(m_mutex);
    m_delivered.clear();
}

std::vector<KeyChord> FakeKeyboard::swallowed_chords() const {
    std::lock_guard lock(m_mutex);
    return m_chords;
}

}  // namespace vesk::platform
