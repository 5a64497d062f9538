#pragma once
// Process-wide flags of the exit: whether it is under way, and what still
// keeps the process busy.
//
// Threading: EXIT_HANDLED is an atomic read from any thread; exit_busy_state
// is safe from any thread once AppState is registered.

#include <atomic>

#include "shell/app.h"

namespace vesk_lib::lib {

// Set once the exit is under way; never cleared. Read by the dictation pipeline too.
extern std::atomic<bool> EXIT_HANDLED;

struct ExitBusy {
    bool meeting = false;
    bool dictation = false;
};

// A meeting records, or a dictation is being transcribed or stopped.
ExitBusy exit_busy_state(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::lib
