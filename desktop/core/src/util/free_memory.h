#pragma once
// Handing memory the program no longer uses back to the system. The C
// allocator keeps freed blocks for reuse, in one pool per thread that
// allocated them; a take's samples, grown on the sound thread and freed on
// the run's, would stay counted against the program after every take.
//
// Threading: return_free_memory is safe from any thread; it takes each
// pool's lock in turn.

namespace vesk_lib::memory {

// Returns the free pages of every allocator pool to the system.
void return_free_memory();

// Sets the allocator up for the whole process. Its pools are bounded to a
// few: by default each of the program's thirty-odd threads may get a pool
// of its own, and each keeps the blocks freed in it for its own thread
// alone, so a take's run, a new thread each time, would leave its pool's
// pages with the program. And large blocks (a take's samples, a stream, a
// request) always get a mapping of their own, which goes back to the
// system when they are freed. Called once, before any thread starts.
void set_up_allocator();

}  // namespace vesk_lib::memory
