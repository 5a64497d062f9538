/*
 * Carries key events from the platform's keyboard hook to the hotkey thread and owns the
 * process-wide state met on the way. The hook calls grab_callback, which lets on_key_event decide
 * whether to swallow the event and hands it the sender for what it recognises. hotkey_event_relay
 * takes those values off the first channel, adds a time and passes them to the body given to
 * spawn_hotkey_threads. The state sits in function-local statics, created on first use and reached
 * through accessors that return references or locked copies.
 */
#include "hotkey/listener.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "slots/slots.h"
#include "hotkey/combinations.h"
#include "injector/hook_state.h"
#include "hotkey/key_classification.h"
#include "hotkey/key_codes.h"
#include "logging.h"
#include "util/clock.h"
#include "util/detached_thread.h"

namespace vesk_lib::hotkey::listener {

static_assert(sizeof(HotkeyEvent) == 1, "one byte on the channels");

namespace {

using vesk::platform::KeyDirection;
using vesk::platform::KeyEvent;

// ---- Process-wide slots that are not plain atomics ----

struct CapturePoll {
    std::mutex mutex;
    std::optional<std::int64_t> at_ms;
};
CapturePoll& capture_poll() {
    static CapturePoll slot;
    return slot;
}

struct SenderSlot {
    std::mutex mutex;
    std::optional<HotkeySender> sender;
};
SenderSlot& sender_slot() {
    static SenderSlot slot;
    return slot;
}

}  // namespace

// ---- Listener state ----

std::atomic<std::int64_t>& hotkey_keycode() {
    static std::atomic<std::int64_t> code{k_default_hotkey_keycode};
    return code;
}
std::atomic<bool>& hotkey_down() {
    static std::atomic<bool> down{false};
    return down;
}
std::atomic<std::int64_t>& swallowed_key() {
    static std::atomic<std::int64_t> code{k_no_key_code};
    return code;
}
std::atomic<std::int64_t>& last_modifier() {
    static std::atomic<std::int64_t> code{k_no_key_code};
    return code;
}
std::atomic<bool>& combo_capture() {
    static std::atomic<bool> on{false};
    return on;
}
std::atomic<std::uint64_t>& captured_combo() {
    static std::atomic<std::uint64_t> word{0};
    return word;
}

std::optional<std::int64_t> last_capture_poll() {
    auto& slot = capture_poll();
    std::lock_guard lock(slot.mutex);
    return slot.at_ms;
}

void record_capture_poll() {
    const std::int64_t now = clock::monotonic_ms();
    auto& slot = capture_poll();
    // The clock is read before the lock is taken, so the mutex covers nothing but the store.
    std::lock_guard lock(slot.mutex);
    slot.at_ms = now;
}

std::optional<HotkeySender> hotkey_sender() {
    auto& slot = sender_slot();
    std::lock_guard lock(slot.mutex);
    // Hands out a copy, so callers send without holding the mutex.
    return slot.sender;
}

void reset_listener_state_for_tests() {
    hotkey_keycode() = k_default_hotkey_keycode;
    hotkey_down() = false;
    for (auto& slot : combo_slots()) slot = 0;
    swallowed_key() = k_no_key_code;
    last_modifier() = k_no_key_code;
    combo_capture() = false;
    captured_combo() = 0;
    synthetic_until() = 0;
    for (auto& flag : modifier_flags()) flag = false;
    {
        auto& poll = capture_poll();
        std::lock_guard lock(poll.mutex);
        poll.at_ms.reset();
    }
    // Declared outside the locked block so that the old sender is destroyed after the mutex is
    // released; dropping a last sender closes its channel.
    std::optional<HotkeySender> dropped;
    {
        auto& slot = sender_slot();
        std::lock_guard lock(slot.mutex);
        dropped = std::move(slot.sender);
        // A moved-from optional still holds a value, so without this reset install_hotkey_sender
        // would keep refusing a new sender.
        slot.sender.reset();
    }
}

void set_hotkey_keycode(std::int64_t code) {
    hotkey_keycode() = code;
    // A held mark belongs to the old key and must not carry over to the new one.
    hotkey_down() = false;
    log::info(k_listener_log_target, "[hotkey] target keycode updated to {}", code);
}

// ---- Hook side ----

std::optional<KeyEvent> grab_callback(const KeyEvent& event, const HotkeySender& sender) {
    if (on_key_event(event.key, event.direction == KeyDirection::Down, sender, event.origin)) return std::nullopt;
    return event;
}

// ---- Threads ----

bool install_hotkey_sender(const HotkeySender& sender) {
    auto& slot = sender_slot();
    std::lock_guard lock(slot.mutex);
    // Test and store share one lock, so of two concurrent starts exactly one installs its sender;
    // the other's listener still runs with its own.
    if (slot.sender) return false;
    slot.sender = sender;
    return true;
}

void start_listener(HotkeySender sender) {
    install_hotkey_sender(sender);
    spawn_detached_thread([sender = std::move(sender)]() mutable { run_listener(std::move(sender)); });
}

void run_listener(HotkeySender sender) {
    log::info(k_listener_log_target, "{}", k_listener_started_log);
    auto keyboard = vesk::platform::keyboard();
    if (!keyboard) {
        log::error(k_listener_log_target, fmt::runtime(k_grab_failed_log), k_no_keyboard_error);
        return;
    }
    // Has to come before run_hook, which keeps this thread until the hook ends.
    sync_swallowed_chords();
    // The answer is inverted: true tells the hook to swallow the event, which is the case when
    // grab_callback returns nothing.
    auto ran = keyboard->run_hook([&sender](const KeyEvent& event) { return !grab_callback(event, sender); });
    if (!ran) log::error(k_listener_log_target, fmt::runtime(k_grab_failed_log), ran.error());
}

void hotkey_event_relay(HotkeyReceiver from_hook, StampedSender to_hotkey_thread) {
    while (auto event = from_hook.recv()) {
        // Stamping here rather than in the hotkey thread keeps an event's time right when that
        // thread is busy and the event has to queue.
        if (!to_hotkey_thread.send(StampedHotkeyEvent{clock::monotonic_ms(), *event})) return;
    }
}

void spawn_hotkey_threads(const vesk::shell::AppHandle& app, HotkeyThreadBody hotkey_thread_body) {
    auto [hook_tx, hook_rx] = channel::make_channel<HotkeyEvent>();
    auto [stamped_tx, stamped_rx] = channel::make_channel<StampedHotkeyEvent>();

    start_listener(hook_tx);
    spawn_detached_thread([rx = std::move(hook_rx), tx = std::move(stamped_tx)]() mutable {
        hotkey_event_relay(std::move(rx), std::move(tx));
    });
    spawn_detached_thread([body = std::move(hotkey_thread_body), rx = std::move(stamped_rx), app]() mutable {
        body(std::move(rx), app);
    });

    // Looks the sender up at each call instead of capturing one, and does nothing while none is
    // installed.
    slots::slots().send_manual_start = [] {
        if (auto sender = hotkey_sender()) sender->send(HotkeyEvent::ManualStart);
    };
}

}  // namespace vesk_lib::hotkey::listener
