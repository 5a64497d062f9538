#pragma once
// The local meetings as the meetings screen manages them: the list (after
// the retention has run), deletion here and on the service, and the mark
// that keeps a meeting on this computer only.
//
//   register_meeting_store_commands();   // meeting_list_local, meeting_delete, meeting_keep_local
//   meetings::commands::apply_retention(app, *meetings_state);
//
// The bodies need two things of the live recording, which the meeting
// commands that own the recorder provide through set_live_meeting_access
// at set-up; until then no meeting counts as live.
//
// Threading: the commands run on workers of the asynchronous runtime, several
// at once; the bodies take the config.db lock for one read at a time and no
// other lock of their own. The live-meeting access is installed before the
// event loop runs and only called afterwards.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/meetings_state.h"
#include "meetings/store.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::meetings::commands {

inline constexpr std::string_view k_retention_days_key = "meeting_local_retention_days";
inline constexpr std::uint64_t k_default_retention_days = 30;
inline constexpr std::string_view k_deleted_reason = "deleted";
inline constexpr const char* k_meeting_deleted_line = "[meetings] meeting {} deleted";

struct LiveMeetingAccess {
    // The id of the meeting that records now (not yet stopped), or nothing.
    std::function<std::optional<std::string>(MeetingsState&)> active_id;
    // When the live slot holds the recorder of this id (recording, paused or
    // already stopped), takes it out, stops it with the reason and releases
    // the microphone; answers whether one was taken, or the stop's error.
    std::function<Result<bool>(const vesk::shell::AppHandle&, MeetingsState&, std::string_view id,
                               std::string_view reason)>
        stop_if_live;
};
void set_live_meeting_access(LiveMeetingAccess access);

// The retention days setting as an unsigned number, 30 when it is missing
// or not a number.
std::uint64_t retention_days(const vesk::shell::AppHandle& app);

// Runs the retention with the stored days and the live meeting kept.
void apply_retention(const vesk::shell::AppHandle& app, MeetingsState& meetings);

// Errors: "meetings_disabled".
Result<std::vector<store::MeetingSummary>> list_local_meetings(const vesk::shell::AppHandle& app,
                                                               MeetingsState& meetings);
// Stops the meeting first when it is live, erases its folder and queues its
// server copy for deletion. Errors: "meetings_disabled",
// "invalid_meeting_id", the recorder's stop error, "delete meeting: {}".
Status delete_meeting(const vesk::shell::AppHandle& app, MeetingsState& meetings, std::string_view id);
// Marks the meeting never to be uploaded. Errors: "meetings_disabled",
// "invalid_meeting_id", "upload state: {}".
Status keep_meeting_local(const vesk::shell::AppHandle& app, MeetingsState& meetings, std::string_view id);

void register_meeting_store_commands();

}  // namespace vesk_lib::meetings::commands
