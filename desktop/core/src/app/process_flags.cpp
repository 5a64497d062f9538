/*
 * Reports what still holds up an exit, asking the meeting slot and AppState; an empty slot or
 * absent state counts as not busy.
 */
#include "app/process_flags.h"

#include "app/state.h"
#include "slots/slots.h"

namespace vesk_lib::lib {

using vesk::shell::AppHandle;

std::atomic<bool> EXIT_HANDLED{false};

ExitBusy exit_busy_state(const AppHandle& app) {
    ExitBusy busy;
    if (auto& live = slots::slots().meeting_live) busy.meeting = live(app);
    if (auto state = app.try_state<AppState>())
        busy.dictation = state->transcription_busy.load() || state->stop_in_progress.load();
    return busy;
}
}  // namespace vesk_lib::lib
