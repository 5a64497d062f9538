#pragma once
// Bringing the main window (label "main") back to the front. It is never
// destroyed: closing it hides it.
//
// Threading: safe from any thread (window changes are posted to the main thread).

#include <optional>
#include <string>

#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr const char* k_main_label = "main";
inline constexpr const char* k_navigate_event = "navigate";
inline constexpr const char* k_main_window_opened_event = "main-window-opened";

void show_main_window(const vesk::shell::AppHandle& app);
void show_main_window_cmd(const vesk::shell::AppHandle& app, const std::optional<std::string>& nav);
void open_main_window(const vesk::shell::AppHandle& app);

// Attaches the bodies of the window commands to the dispatcher.
void register_shell_commands();

}  // namespace vesk_lib::lib
