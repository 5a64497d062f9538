#pragma once
// The meetings feature's managed state and the meeting language.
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
// own state and before the config.db mutex; the last upload state before
// the config.db mutex. The normalisers are pure. meeting_language takes the
// config.db mutex for one read at a time and no other lock; safe from any
// thread once AppState is registered.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "meetings/upload_journal.h"
#include "shell/app.h"

namespace vesk_lib::meetings::recorder {
// The live meeting's recorder; the recorder module defines it.
class Recorder;
}  // namespace vesk_lib::meetings::recorder

namespace vesk_lib::meetings::commands {

// The meetings root, in the application data directory.
inline constexpr std::string_view k_meetings_dir_name = "meetings";

inline constexpr std::string_view k_auto_language = "auto";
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

    // Set while the "we can't hear you" notice stands; only a change starts
    // a notice, so "unheard" and "gone" alternate.
    std::atomic<bool> unheard_notice{false};

    // The uploader's last reported state: "idle", "offline", "busy",
    // "server_unavailable" or "auth_required"; empty until it reports.
    lib::Guarded<std::optional<std::string>> last_upload_state;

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

}  // namespace vesk_lib::meetings::commands
