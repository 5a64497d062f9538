/*
 * Holds the process's one Services object, built on first use, and forwards diagnostics events
 * through its slot.
 */
#include "audio/services.h"

namespace vesk_lib::audio {

Services& services() {
    static Services s;
    return s;
}

void record_diagnostics(const DiagnosticsEvent& event) {
    auto& slot = services().record_diagnostics;
    if (slot) slot(event);
}

}  // namespace vesk_lib::audio
