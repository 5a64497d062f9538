#include "util/free_memory.h"

#include <malloc.h>

namespace vesk_lib::memory {

namespace {
// The sound thread, the hotkey thread and a run each allocate at once now
// and then; two pools keep them from waiting on each other's lock.
constexpr int k_allocator_pools = 2;
// Blocks from this size up get their own mapping. Fixing the size also
// keeps the allocator from raising it after each large block is freed:
// raised, a take's samples grew inside the shared pool, and the small
// blocks that outlive a take settled in the space they left, where no trim
// can return a page.
constexpr int k_own_mapping_from = 256 * 1024;
}  // namespace

void return_free_memory() {
    // 0: keep no padding at the top of the main heap; every pool's whole
    // free pages go back as well.
    (void)malloc_trim(0);
}

void set_up_allocator() {
    (void)mallopt(M_ARENA_MAX, k_allocator_pools);
    (void)mallopt(M_MMAP_THRESHOLD, k_own_mapping_from);
}

}  // namespace vesk_lib::memory
