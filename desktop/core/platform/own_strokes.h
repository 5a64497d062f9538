#pragma once
// The key strokes this program simulated whose copies the desktop has yet
// to report back. A keyboard records each stroke just before it hands it
// to the desktop; where it reads the desktop's key events, it claims the
// copy of a recorded stroke and marks it KeyOrigin::Own, so that nothing
// above takes our own paste for the user's hands.
//
// Two readers see the desktop's events, each on its own: the key hook, and
// our own web pages, which report the modifier keys they see while they
// have the focus. Each claims its own copy of a stroke.
//
// A copy is told apart by key and direction only: it is matched to the
// oldest stroke of its key and direction that the reader still awaits.
// Strokes of one device come back in the order they were sent, so the
// older strokes of the same key that the reader still awaits will never
// come and are forgotten then: the desktop dropped them (X11 reports no
// press of a modifier that the same device already holds down). A stroke
// whose copy never comes for any other reason (the page did not have the
// focus) is forgotten after k_own_stroke_wait_ms, so it takes a stroke of
// the user's for ours at most that long after it was sent.
//
// Times are the caller's monotonic milliseconds (the clock seam), so the
// ledger runs on a manual clock in tests.
//
// Threading: every member is safe from any thread. One mutex, held for one
// call; it is the innermost lock wherever a keyboard takes it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/keyboard.h"

namespace vesk::platform {

// Where the desktop's key events are read.
enum class KeyReader : std::uint8_t { Hook, Page };
inline constexpr std::size_t k_key_reader_count = 2;

// How long a recorded stroke waits for its copy. The desktop reports one
// within milliseconds; this leaves room for a loaded machine.
inline constexpr std::int64_t k_own_stroke_wait_ms = 1000;

class OwnStrokes {
public:
    // The stroke is about to be sent.
    void record(Key key, KeyDirection direction, std::int64_t now_ms);
    // The desktop refused the stroke just recorded: no copy will come.
    void withdraw(Key key, KeyDirection direction);
    // Own when the event is the copy of a recorded stroke this reader still
    // awaits (that stroke is then no longer awaited by it), Desktop otherwise.
    KeyOrigin claim(KeyReader reader, Key key, KeyDirection direction, std::int64_t now_ms);

private:
    struct Stroke {
        Key key;
        KeyDirection direction;
        std::int64_t at_ms;
        std::array<bool, k_key_reader_count> awaited;  // by KeyReader
    };
    void forget_expired(std::int64_t now_ms);

    std::mutex m_mutex;
    std::deque<Stroke> m_strokes;  // oldest first
};

}  // namespace vesk::platform
