#pragma once
// Handing memory the program no longer uses back to the system. The C
// allocator keeps freed blocks for reuse, in one pool per thread that
// allocated them; a take's samples, grown on the sound thread and freed on
// the run's, would stay counted against the program after every take.
//
// Threading: safe from any thread; it takes each pool's lock in turn.

namespace vesk_lib::memory {

// Returns the free pages of every allocator pool to the system.
void return_free_memory();

}  // namespace vesk_lib::memory
