/*
 * Holds the shared hook state in function-local statics, built on first use, so callers in any
 * thread reach the same objects.
 */
#include "injector/hook_state.h"

#include "util/clock.h"

namespace vesk_lib::hotkey {

std::uint64_t hook_clock_ms() {
    const std::int64_t now = clock::monotonic_ms();
    // Cast directly, a reading of -1 would wrap to the largest 64-bit value.
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::atomic<std::uint64_t>& synthetic_until() {
    static std::atomic<std::uint64_t> stamp{0};
    return stamp;
}

void announce_synthetic_stroke() {
    const std::uint64_t wanted = hook_clock_ms() + k_synthetic_window_ms;
    auto& stamp = synthetic_until();
    std::uint64_t seen = stamp.load();
    // A failed exchange reloads seen, so a later stamp from another thread ends the loop: with
    // wanted 1300, a seen 1350 stays.
    while (seen < wanted && !stamp.compare_exchange_weak(seen, wanted)) {
    }
}

std::array<std::atomic<bool>, k_modifier_count>& modifier_flags() {
    static std::array<std::atomic<bool>, k_modifier_count> flags{};
    return flags;
}

bool modifier_held(Modifier modifier) { return modifier_flags()[static_cast<std::size_t>(modifier)].load(); }

bool any_modifier_held() {
    // The flags are read one by one, not as a single snapshot.
    for (const auto& flag : modifier_flags())
        if (flag.load()) return true;
    return false;
}

LastInsertionSlot& last_insertion() {
    static LastInsertionSlot slot;
    return slot;
}

void clear_last_insertion() {
    auto& slot = last_insertion();
    std::lock_guard lock(slot.mutex);
    slot.value.reset();
}

}  // namespace vesk_lib::hotkey
