#pragma once
// What the shell's lifecycle needs of features that are built elsewhere:
// each feature installs its function here when it starts; an empty slot
// means the feature is not running, and the lifecycle goes on without it.
//
// Threading: filled during set-up on the main thread, before the event loop;
// read from any thread afterwards.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace vesk_lib::lib {

struct Services {
    // Ends a live meeting with the reason; answers whether one was ended.
    std::function<bool(const vesk::shell::AppHandle&, const std::string& reason)> end_active_meeting;
    // Waits up to the time for the ended meeting's upload to settle; answers
    // whether its end reached the server.
    std::function<bool(const vesk::shell::AppHandle&, std::chrono::milliseconds)> wait_upload_settled;
    // Whether a meeting records right now.
    std::function<bool(const vesk::shell::AppHandle&)> meeting_live;
    std::function<void(const vesk::shell::AppHandle&)> mark_meeting_window_hidden;
    // Starts a dictation, or stops the running one, as the hotkey would.
    std::function<void()> send_manual_start;
    std::function<void()> release_injector_clipboard;
    std::function<void(const vesk::shell::AppHandle&, const std::vector<std::string>&)> add_dropped_files;
    std::function<void()> discard_feedback_captures;
    std::function<void(const vesk::shell::AppHandle&)> restore_speaker_mute;
    // Applies the account's meetings feature: stores server_meetings and
    // switches the meeting items and window. Called by the account refresh.
    std::function<void(const vesk::shell::AppHandle&, bool on)> set_meetings_enabled;
};

Services& services();

}  // namespace vesk_lib::lib
