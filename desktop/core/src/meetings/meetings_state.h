#pragma once
// The meetings feature's managed state, its switch and the readers of its settings.
//
// The set-up builds one MeetingsState from the folder "meetings" in the
// data directory and registers it before any meeting command or task can
// run; it is never replaced:
//
//   app.manage(meetings::commands::new_meetings_state(data_dir / meetings::commands::k_meetings_dir_name));
//
// A meeting language value is "auto", one language code (two or three
// letters a to z), or two different codes joined by "+" ("hi+en"); codes
// are kept in lower case.
//
// Threading: MeetingsState is never locked as a whole; each member carries
// its own synchronisation. Lock order: the live slot before the recorder's
// own state and before the config.db mutex; the last upload status before
// the config.db mutex; the upload pass before both. The normalisers are
// pure. The settings readers take the config.db mutex for one read or write
// at a time and no other lock; safe from any thread once AppState is
// registered.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "meetings/upload_journal.h"
#include "meetings/upload_task.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::meetings::recorder {
// The live meeting's recorder; the recorder module defines it.
class Recorder;
}  // namespace vesk_lib::meetings::recorder

namespace vesk_lib::meetings::commands {

// The meetings root, in the application data directory.
inline constexpr std::string_view k_meetings_dir_name = "meetings";

inline constexpr std::string_view k_auto_language = "auto";
inline constexpr std::string_view k_invalid_language = "invalid_language";
// What dictation languages listing both Hindi and English give.
inline constexpr std::string_view k_hindi_english = "hi+en";

struct MeetingsState {
    explicit MeetingsState(std::filesystem::path dir) : meetings_dir(std::move(dir)) {}
    MeetingsState(const MeetingsState&) = delete;
    MeetingsState& operator=(const MeetingsState&) = delete;

    // The meetings root: one folder per meeting id.
    const std::filesystem::path meetings_dir;

    // The live recording: empty until a meeting starts. A recorder that
    // stopped by itself stays here until the clean-up after its stop takes
    // it out; releasing the state releases a recorder still held.
    lib::Guarded<std::shared_ptr<recorder::Recorder>> live_recorder;

    // Whether the meeting window is meant to be on screen. Shared by
    // reference with every recording, which reads whatever value it has.
    std::shared_ptr<std::atomic<bool>> window_shown = std::make_shared<std::atomic<bool>>(false);

    // The meetings switch turned off while a meeting recorded: the meeting
    // keeps its window and tray entries until it has ended, and whoever
    // clears this applies the switch then.
    std::atomic<bool> switch_off_waits{false};

    // What the uploader published last; empty until its first cycle.
    lib::Guarded<std::optional<uploader::UploadStatus>> last_upload_status;

    // Set by the first kick_uploader of the process; never cleared while
    // the upload task runs, so one task serves the whole process.
    std::atomic<bool> uploader_started{false};

    // Held by the upload task through each cycle, and by whoever parks it
    // (uploader::park): the account wipe waits here for a pass in progress
    // to finish its requests and writes, and no pass starts while it runs.
    std::mutex upload_pass;

    // How the recorder, the segment writer and the store wake the upload
    // task; it holds the same meetings root.
    const std::shared_ptr<uploader::UploaderHook> uploader_hook =
        std::make_shared<uploader::UploaderHook>(meetings_dir);
};

// The state at start: no live meeting, the window not shown, no notice, no
// upload state yet. The folder is neither created nor read.
std::shared_ptr<MeetingsState> new_meetings_state(std::filesystem::path meetings_dir);

// The text as a meeting language value, or nothing when it is not one:
// trimmed of white space, ASCII letters lowered; empty or "auto" gives
// "auto". Codes are not reordered ("en+hi" stays "en+hi").
std::optional<std::string> normalize_meeting_language(std::string_view text);

// The effective meeting language, never failing: the stored value when it
// normalises; else the dictation language when it is one single code; else
// "hi+en" when the dictation languages list holds both "hi" and "en"; else
// "auto".
std::string normalize_meeting_languages(std::optional<std::string_view> stored, std::string_view language,
                                        std::string_view languages);

// The effective meeting language from the stored "meeting_language" and the
// settings record's language and languages. Needs AppState.
std::string meeting_language(const vesk::shell::AppHandle& app);

// Normalises the language and stores it under "meeting_language"; answers
// the stored value. Errors: "invalid_language", "set_value meeting_language: {}".
Result<std::string> store_meeting_language(const vesk::shell::AppHandle& app, std::string_view language);

// The switch rule alone: the stored "server_meetings" or "feature_meetings"
// holding exactly "true", or "meetings" in VESK_FEATURES (read at each call).
// Without the managed AppState only the environment counts.
bool meetings_switch_on(const vesk::shell::AppHandle& app);

// Whether the meeting commands work: the switch rule, or a live meeting, so
// that a meeting still recording can be paused, stopped and listed after
// the switch was turned off.
bool meetings_enabled(const vesk::shell::AppHandle& app);

// The id of the recorder in the slot unless it has stopped. Waits for the
// slot lock and takes the recorder's state lock inside it.
std::optional<std::string> active_meeting_id(MeetingsState& meetings);
// The same without waiting: nothing while someone else holds the slot.
std::optional<std::string> try_active_meeting_id(MeetingsState& meetings);

// Starts the upload task the first time it is called in the process; every
// later call does nothing, not even a wake-up.
void kick_uploader(const vesk::shell::AppHandle& app);

// A stored setting as an unsigned number: an optional "+" then decimal
// digits only, fitting 64 bits; the default for anything else or a missing row.
std::uint64_t config_u64(const vesk::shell::AppHandle& app, std::string_view key, std::uint64_t fallback);
// The same rule on a text: nothing when it is not such a number.
std::optional<std::uint64_t> parse_config_u64(std::string_view text);

// Whether call recordings use the echo rule: off only for a stored "false".
bool echo_rule(const vesk::shell::AppHandle& app);

// The upload settings record, read afresh from config.db: the uploader's
// requests and the setup screen's languages both come from here.
uploader::UploadSettings notes_language(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::meetings::commands
