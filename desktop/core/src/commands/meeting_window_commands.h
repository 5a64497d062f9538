#pragma once
// The meeting window's own commands: its cache of meeting details, one JSON
// file per meeting in "meeting-cache" so that the meetings screens have
// something to show before the service answers, and showing and hiding the
// window "meeting".
//
//   register_meeting_window_commands();   // meeting_cache_load, meeting_cache_save,
//                                         // meeting_window_show, meeting_window_hide
//
// The core treats a cache entry as an opaque JSON value; the front end
// saves {meeting, updated_at} and saves null to forget a meeting.
//
// Threading: the commands run on the main thread and hold no lock of their
// own. A save writes the whole entry to "<id>.json.tmp" before one rename,
// so a load at the same time sees the old entry or the new one, never a
// part. The shell carries the window work to the main thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::meeting_window {

inline constexpr std::string_view k_cache_unreadable_log = "[meetings] cache entry unreadable, skipped: {}";
inline constexpr std::string_view k_window_missing_error = "the meeting window does not exist";

// Every entry of "meeting-cache" in the data folder, in listing order. A
// folder that cannot be listed gives an empty list silently; only files
// named "*.json" count, and one that cannot be read or parsed is logged
// and skipped. Never fails.
Json meeting_cache_load(const std::filesystem::path& data_dir);

// Stores the entry as "<id>.json", compact and with the members of every
// object in ascending byte order of their names; none (or JSON null)
// removes that file, a missing one counting as removed. The id is 1 to 64
// ASCII letters, digits, "-" or "_", else "invalid_meeting_id"; file system
// failures answer the system's text and leave the earlier entry as it was.
Status meeting_cache_save(const std::filesystem::path& data_dir, std::string_view id, const std::optional<Json>& entry);

// Sets the shown flag of MeetingsState, shows the meeting window and brings
// it to the front; "the meeting window does not exist" when meetings were
// never on in this run (or its creation failed).
Status meeting_window_show(const vesk::shell::AppHandle& app);

// Clears the shown flag and hides the meeting window when there is one.
void meeting_window_hide(const vesk::shell::AppHandle& app);

// Attaches the four commands to the dispatcher.
void register_meeting_window_commands();

}  // namespace vesk_lib::meeting_window
