#pragma once
// Bringing one local meeting as far on the service as it can go now:
// create it, send each closed segment of both tracks as a chunk with the
// language changes between them, and end it once it stopped and every
// segment is accounted for. Each confirmed step is appended to the
// meeting's "upload.jsonl" before the next one, so a later call, after a
// restart too, goes on where this one stopped and sends nothing twice.
//
// Usage (inside the uploader task):
//   const CycleContext context{api::api_base_url(), state.http_client, token, commands::notes_language(app)};
//   if (auto stop = upload_meeting(id, folder, context)) return *stop;  // ends the pass
//
// Threading: runs on the uploader's thread only; every request is sent and
// answered before the next one. The recorder may append to the meeting's
// journals meanwhile: a call works on what it read at its start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "meetings/upload_journal.h"
#include "util/json.h"

namespace vesk::shell {
class AppHandle;
}

namespace vesk_lib::meetings::uploader {

inline constexpr std::string_view k_path_meetings = "/meetings";
inline constexpr std::string_view k_path_reachability = "/meetings?limit=1";
inline constexpr std::string_view k_chunks_suffix = "/chunks";
inline constexpr std::string_view k_platform = "windows";
inline constexpr std::string_view k_in_person_source = "In person";

inline constexpr std::string_view k_refused_meeting_log = "[meetings] the server refused this meeting; it stays on this computer";
inline constexpr std::string_view k_refused_chunk_log = "[meetings] a chunk was refused for good";
inline constexpr std::string_view k_gone_meeting_log =
    "[meetings] the server no longer has this meeting; it stays on this computer";
inline constexpr const char* k_append_failed_log = "[meetings] {}";

// The uploader's state after a cycle, in the order of the front end's names.
struct UploadState {
    enum class Kind { idle, offline, busy, server_unavailable, auth_required };
    UploadState() = default;
    UploadState(Kind k, std::optional<std::uint64_t> retry = std::nullopt) : kind(k), retry_after(retry) {}

    Kind kind = Kind::idle;
    // Busy only: the service's Retry-After in whole seconds.
    std::optional<std::uint64_t> retry_after;
    bool operator==(const UploadState&) const = default;
};

// "idle", "offline", "busy", "server_unavailable", "auth_required".
std::string_view state_event_name(const UploadState& state);
// "Idle", "Offline", "Busy(Some(30))", "Busy(None)", "ServerUnavailable", "AuthRequired".
std::string state_log_name(const UploadState& state);

// What the meeting requests take from the settings, read afresh each cycle.
struct UploadSettings {
    std::optional<std::string> language;  // trimmed; absent for empty and "auto"
    std::vector<std::string> languages;   // at most three, trimmed, none empty
    std::optional<std::string> notes_language;
    std::string platform{k_platform};
};

// The settings record from the settings' "language" and "languages" and the
// stored "meeting_notes_language" (absent when it does not normalise, is
// "auto" or names two languages).
UploadSettings upload_settings_from(std::string_view language, std::string_view languages,
                                    const std::optional<std::string>& notes_language);

struct CycleContext {
    std::string base_url;
    api::HttpClient client;
    std::string token;
    UploadSettings settings;
};

// What one meeting's call tells the task.
struct MeetingResult {
    // Set: the pass ends with this state. Empty: go on with the next meeting.
    std::optional<UploadState> stop;
    // Set when the service refused one of this meeting's requests in a way
    // that concerns this meeting alone (a 500 say): which request and what
    // it answered, for the log. The meeting waits out a back-off of its own
    // while the pass goes on.
    std::optional<std::string> refusal;
    bool operator==(const MeetingResult&) const = default;
};

MeetingResult upload_meeting(std::string_view id, const std::filesystem::path& folder, const CycleContext& context);

// A 404 after the meeting was created: when the service answers its list,
// it works but no longer has this meeting, which is marked gone (empty);
// otherwise ServerUnavailable.
std::optional<UploadState> check_server_reachable(const CycleContext& context, const std::filesystem::path& folder);

// The create body's members in name order. `utc_offset_min` is left out
// when absent; the three language members when `without_languages`.
struct CreateFields {
    std::string id;
    std::string title;
    std::uint64_t started_ms = 0;
    std::optional<std::int32_t> utc_offset_min;
    bool in_person = false;
    std::vector<std::string> attendees;
    std::optional<std::string> create_language;
};
Json create_body(const CreateFields& fields, const UploadSettings& settings, bool without_languages);

}  // namespace vesk_lib::meetings::uploader
