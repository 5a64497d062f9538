#pragma once
// The key hook's state that the text injector shares: the hook clock, the
// stamp until which key presses count as our own simulated strokes, the
// held modifier keys, and the end of the last insertion that the hook
// forgets when the user moves the caret.
//
// Threading: every member is safe from any thread. The atomics are
// sequentially consistent; the last insertion has its own mutex, held only
// to copy a value in or out.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vesk_lib::hotkey {

// Milliseconds on the monotonic clock of the clock seam.
std::uint64_t hook_clock_ms();

// How long after a simulated stroke is announced the hook ignores presses.
inline constexpr std::uint64_t k_synthetic_window_ms = 300;

// Until this hook-clock time, non-modifier presses count as our own.
std::atomic<std::uint64_t>& synthetic_until();

// Raises synthetic_until() to now + 300 ms unless it is later already; it
// never moves backwards, so overlapping strokes keep the later stamp.
void announce_synthetic_stroke();

// The eight modifier keys as the hook last saw the user's keys; our own
// simulated strokes leave them alone.
enum class Modifier : std::uint8_t {
    ControlLeft,
    ControlRight,
    MetaLeft,
    MetaRight,
    ShiftLeft,
    ShiftRight,
    AltLeft,
    AltGr,
};
inline constexpr std::size_t k_modifier_count = 8;

std::array<std::atomic<bool>, k_modifier_count>& modifier_flags();
bool modifier_held(Modifier modifier);
bool any_modifier_held();

// Which character the latest successful insertion ended with, and in which
// window (by window key).
struct LastInsertion {
    std::string window_key;
    char32_t character = 0;
    bool operator==(const LastInsertion&) const = default;
};

struct LastInsertionSlot {
    std::mutex mutex;
    std::optional<LastInsertion> value;
};
LastInsertionSlot& last_insertion();

// Forgets the last insertion, as the hook does when the caret may have moved.
void clear_last_insertion();

}  // namespace vesk_lib::hotkey
