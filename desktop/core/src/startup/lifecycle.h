#pragma once
// The application's lifecycle on the main thread: run events (closing the
// main or meeting window only hides it), later launches handed over by the
// single-instance plug-in, the tray's quit, and the exit sequence that
// stops a meeting, lets a dictation in flight finish first and then stops
// the set-up's background threads.
//
// Threading: on_run_event, on_second_instance and request_quit run on the
// main thread; exit_cleanup runs on the clean-up thread (a user quit) or on
// the main thread (a restart, or an exit without a request).

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/process_flags.h"
#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr const char* k_running_marker = "running.marker";
inline constexpr const char* k_quit_requested_event = "quit-requested";
inline constexpr const char* k_toggle_arg = "--toggle";
inline constexpr const char* k_signed_in_link = "vesk://signed-in";

void on_run_event(const vesk::shell::AppHandle& app, vesk::shell::RunEvent& event);
void on_second_instance(const vesk::shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);
bool second_launch_shows_window(const std::vector<std::string>& args);
void request_quit(const vesk::shell::AppHandle& app);
void exit_cleanup(const vesk::shell::AppHandle& app);
void exit_cleanup_thread(vesk::shell::AppHandle app, std::optional<int> code);
void remove_running_marker(const std::filesystem::path& data_dir);

}  // namespace vesk_lib::lib
