#include "util/free_memory.h"

#include <malloc.h>

namespace vesk_lib::memory {

namespace {
// The sound thread, the hotkey thread and a run each allocate at once now
// and then; two pools keep them from waiting on each other's lock.
constexpr int k_allocator_pools = 2;
}  // namespace

void return_free_memory() {
    // 0: keep no padding at the top of the main heap; every pool's whole
    // free pages go back as well.
    (void)malloc_trim(0);
}

void share_allocator_pools() { (void)mallopt(M_ARENA_MAX, k_allocator_pools); }

}  // namespace vesk_lib::memory
