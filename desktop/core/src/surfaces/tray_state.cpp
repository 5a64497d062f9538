/*
 * Switches the main tray icon's tooltip between its recording and idle texts, looking the tray up
 * on each call.
 */
#include "surfaces/tray_state.h"

#include <string>

namespace vesk_lib::lib {

void set_tray_recording_state(const vesk::shell::AppHandle& app, bool recording) {
    auto tray = app.tray(std::string(k_main_tray_id));
    if (!tray) return;
    tray->set_tooltip(std::string(recording ? k_tray_tooltip_recording : k_tray_tooltip_idle));
}

}  // namespace vesk_lib::lib
