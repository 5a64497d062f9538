#include "util/free_memory.h"

#include <malloc.h>

namespace vesk_lib::memory {

void return_free_memory() {
    // 0: keep no padding at the top of the main heap; every pool's whole
    // free pages go back as well.
    (void)malloc_trim(0);
}

}  // namespace vesk_lib::memory
