// Edge coverage for the fuzzer. GCC's -fsanitize-coverage=trace-pc calls this
// at the start of every basic block; it marks the pair (previous block, this
// block) in the fuzzer's shared map, as the fuzzer's own instrumentation
// would. (The fuzzer's GCC plugin refuses this GCC's build, and the
// machine's clang cannot compile the sources against GCC's standard library.)
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
extern uint32_t __afl_map_size;

static __thread uintptr_t previous_block;

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc(void) {
    uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    // Spread the addresses (blocks are a few bytes apart) over the map.
    uintptr_t block = (uintptr_t)(((uint64_t)(pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull) >> 32) & (__afl_map_size - 1);
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}
