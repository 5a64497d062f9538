#pragma once
// The tray icon's recording state: its tooltip says whether a take is being
// recorded.
//
// Threading: safe from any thread; the tray change is posted to the main
// thread by the shell.

#include <string_view>

#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_main_tray_id = "main-tray";
inline constexpr std::string_view k_tray_tooltip_recording = "Vesk — recording";
inline constexpr std::string_view k_tray_tooltip_idle = "Vesk";

// Sets the tooltip of "main-tray"; nothing happens while the tray does not
// exist yet.
void set_tray_recording_state(const vesk::shell::AppHandle& app, bool recording);

}  // namespace vesk_lib::lib
