#pragma once
// The meetings kept on this computer: one folder per meeting id in the
// meetings root, holding "index.jsonl", "upload.jsonl" and the segment files.
// Everything reported about a meeting is derived from its folder on every
// call; the store keeps no state, index or cache of its own.
//
// Usage:
//   auto folder = meetings::store::meeting_dir(root, id);
//   if (!folder) return fail(folder.error());               // "invalid_meeting_id"
//   auto replay = meetings::store::replay_index(*meetings::store::read_index(*folder));
//   auto summaries = meetings::store::list_meetings(root, live_id);
//
// Threading: every function runs on the caller's thread, takes no lock and
// starts no thread. The store writes to a journal only in
// recover_open_segments and finish_interrupted, which must not run for the
// live meeting (a journal has one writer at a time); listing may run while
// the live meeting is written and reads a snapshot of its journal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meetings/journal.h"
#include "meetings/upload_journal.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::meetings::store {

inline constexpr std::string_view k_log_target = "vesk_lib::meetings::store";
inline constexpr std::string_view k_invalid_meeting_id = "invalid_meeting_id";
inline constexpr const char* k_delete_meeting_error = "delete meeting: {}";
inline constexpr std::string_view k_recovered_reason = "recovered";
inline constexpr const char* k_retention_failed_line = "[meetings] retention could not erase a meeting: {}";
inline constexpr const char* k_retention_erased_line = "[meetings] retention erased {} meeting(s) older than {} days";
inline constexpr std::uint64_t k_day_ms = 86'400'000;

// Upload texts of a summary.
inline constexpr std::string_view k_upload_local = "local";
inline constexpr std::string_view k_upload_gone = "gone";
inline constexpr std::string_view k_upload_done = "done";
inline constexpr std::string_view k_upload_pending = "pending";
inline constexpr std::string_view k_upload_parked = "parked";
// Status texts of a summary.
inline constexpr std::string_view k_status_recording = "recording";
inline constexpr std::string_view k_status_finished = "finished";
inline constexpr std::string_view k_status_interrupted = "interrupted";

// Whether the text is a meeting id: a ULID in either case.
bool is_meeting_id(std::string_view id);

// How far the upload journal has taken the meeting: "local" when it was
// refused or kept here, "gone" from the service, "done" once ended there,
// "parked" while its upload is held back after the service kept refusing
// it, else "pending".
std::string_view upload_text(const uploader::UploadJournalState& state);

// The folder of the meeting (root joined with the id unchanged; it need not
// exist), or "invalid_meeting_id".
Result<std::filesystem::path> meeting_dir(const std::filesystem::path& root, std::string_view id);

struct ReplayedSegment {
    std::string file;
    std::uint64_t t_ms = 0;
    Channel ch = Channel::me;
    std::uint32_t seq = 0;
    // The meeting language in force when the segment began.
    std::optional<std::string> language;
    // Set by the segment's close entry; absent while it is open.
    std::optional<std::uint64_t> dur_ms;
    bool silent = false;
    std::optional<std::vector<EchoPair>> echo;

    bool closed() const { return dur_ms.has_value(); }
    bool operator==(const ReplayedSegment&) const = default;
};

struct MeetingStop {
    std::uint64_t t_ms = 0;
    std::string reason;
    bool operator==(const MeetingStop&) const = default;
};

// The state of one meeting folded from its journal.
struct MeetingReplay {
    std::string title;
    std::vector<ReplayedSegment> segments;
    // Wall-clock periods without recording: closed pauses and gaps of both tracks.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pauses;
    std::vector<std::string> attendees;
    std::optional<std::string> language;
    std::optional<MeetingStop> stop;
    std::uint64_t started_ms = 0;
    // The latest wall-clock time the journal shows, segment ends included.
    std::uint64_t last_ms = 0;
    std::uint64_t gaps = 0;
    MeetingKind kind = MeetingKind::call;
    // The journal ends inside a pause.
    bool paused = false;
    bool operator==(const MeetingReplay&) const = default;
};

MeetingReplay replay_index(const std::vector<Entry>& entries);

// The paused time between the meeting's start and the wall-clock time t:
// overlapping periods count once, periods before the start or after t not at all.
std::uint64_t paused_ms_before(const MeetingReplay& replay, std::uint64_t t_ms);
// The recording time at the wall-clock time t: the time since the start less
// the paused time before t, never below 0.
std::uint64_t active_ms_at(const MeetingReplay& replay, std::uint64_t t_ms);
// The highest sequence number of the track's segments, 0 when it has none.
std::uint32_t max_seq_for_channel(const MeetingReplay& replay, Channel ch);

// Closes every open segment of the replay with a recovered close entry
// (duration measured from its file) and reports each to the hook; answers the
// wall-clock end of the recorded audio. Stops at the first failed append with
// its error; the replay is not updated.
Result<std::uint64_t> recover_open_segments(const std::filesystem::path& folder, std::string_view id,
                                            const MeetingReplay& replay, IndexFile& index,
                                            uploader::UploaderHook& hook);

// Ends a meeting that has no stop entry: closes its open segments, appends
// stop "recovered" and tells the hook; a meeting with a stop is left alone.
// Errors: "invalid_meeting_id", and the journal's own texts.
Status finish_interrupted(const std::filesystem::path& root, std::string_view id, uploader::UploaderHook& hook);

// One meeting as the user interface lists it.
struct MeetingSummary {
    std::string id;
    std::string title;
    MeetingKind kind = MeetingKind::call;
    std::uint64_t started_ms = 0;
    std::uint64_t ended_ms = 0;
    std::string status;
    std::optional<std::string> stop_reason;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes = 0;
    std::uint64_t segments = 0;
    std::uint64_t gaps = 0;
    std::string upload;
    bool operator==(const MeetingSummary&) const = default;
};

// The summary as the front end receives it, keys in declared order.
Json summary_json(const MeetingSummary& summary);

// The summary of the root's folder of that name, or nothing when the name is
// not a meeting id or the folder has no readable journal. The live meeting
// (compared exactly) is "recording" and its open segments are not measured.
std::optional<MeetingSummary> summarize_meeting(const std::filesystem::path& root,
                                                std::optional<std::string_view> live_id, std::string_view name);
// Every meeting of the root, newest start first (equal starts in listing
// order). Never fails: an unreadable root lists nothing.
std::vector<MeetingSummary> list_meetings(const std::filesystem::path& root, std::optional<std::string_view> live_id);
// The interrupted ones, order kept.
std::vector<MeetingSummary> filter_interrupted(std::vector<MeetingSummary> summaries);

// Erases every meeting that is not recording, whose upload is done and whose
// later of start and end lies before now less the days (0 counts as 1).
// Answers the ids erased; a failure is logged and the next one tried.
std::vector<std::string> apply_retention_days(const std::filesystem::path& root, std::uint64_t days,
                                              std::optional<std::string_view> live_id);

// Removes the meeting's folder with everything in it; a folder that is not
// there counts as erased. Errors: "invalid_meeting_id", "delete meeting: {}".
Status erase_meeting(const std::filesystem::path& root, std::string_view id);

}  // namespace vesk_lib::meetings::store
