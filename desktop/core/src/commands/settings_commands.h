#pragma once
// The bodies of the commands through which the windows read and change the
// user settings: the whole AppConfig record, the microphone choice, the
// theme and the onboarding flag, and a few single-value readers; plus
// remember_if_changed, which the permission checks use to log a state only
// when it changes. (Which window a paste goes to is decided by
// injector::linux::choose_paste_target.)
//
// The session keys api_key and groq_api_key belong to sign-in, session
// refresh and sign-out, and the theme to set_theme: get_config sends the
// session keys as empty texts, and save_config keeps the stored values of
// all three whatever the settings screen sends back, so a record read
// before a sign-in cannot undo it.
//
// The settings screen saves through update_config, which takes only the keys
// the user changed and lays them over the record as stored at that moment,
// under the lock: a key another window or command changed after the screen
// read the record (the translation pair, a combination) keeps its change.
// save_config stores a whole record, as its other callers expect.
//
// Threading: every body that touches the configuration holds the config.db
// lock of AppState from its first read to its last write, so two saves never
// lose each other's change. save_config releases it before it emits and
// before it calls the audio capture; set_theme emits before it releases.
// remember_if_changed is safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_settings_log_target = "vesk_lib";

// Events to every window.
inline constexpr std::string_view k_language_changed_event = "language-changed";
inline constexpr std::string_view k_recording_mode_changed_event = "recording-mode-changed";
inline constexpr std::string_view k_mic_always_on_changed_event = "mic-always-on-changed";
inline constexpr std::string_view k_theme_changed_event = "theme-changed";

// The three themes, compared byte for byte.
inline constexpr std::string_view k_theme_day = "day";
inline constexpr std::string_view k_theme_night = "night";
inline constexpr std::string_view k_theme_auto = "auto";
inline constexpr std::string_view k_invalid_theme_error = "invalid theme: {}";

// A device name longer than this is no microphone the system would list.
inline constexpr std::size_t k_max_device_id_bytes = 512;
inline constexpr std::string_view k_invalid_device_error = "invalid_device";
inline constexpr std::string_view k_microphone_set_log = "[audio] microphone set to {}";
inline constexpr std::string_view k_system_default_words = "the system default";

inline constexpr std::string_view k_invalid_changes_error = "invalid changes: expected a map of settings keys";

inline constexpr std::string_view k_device_present_log = "[cmd] check_input_device_present \xe2\x86\x92 {}";

// The stored record as the settings screen sees it, session keys emptied.
Result<Json> get_config(AppState& state);
// Stores the record (keeping the stored session keys and theme), switches
// the error reports, then announces a changed language, recording mode and
// always-on microphone, in that order. A failed save stops before any of it.
Status save_config(const vesk::shell::AppHandle& app, AppState& state, config::AppConfig record);
// Lays `changes` (an object of AppConfig keys; unknown keys, the session keys
// and the theme are passed over) over the stored record and stores it, with
// save_config's switch and announcements. Answers the stored record as
// get_config does. A change the record refuses writes nothing.
Result<Json> update_config(const vesk::shell::AppHandle& app, AppState& state, const Json& changes);

// Absent, empty or white space only: the system default.
Status set_audio_input(AppState& state, const std::optional<std::string>& id);
// {"devices": [...], "status": {"chosen", "active", "fell_back"}}.
Json audio_inputs(AppState& state);
// Whether the system has a default input device; logged on every call.
bool check_input_device_present();

std::string get_hotkey(AppState& state);
std::string get_language(AppState& state);
// The stored theme; an empty one reads as "day".
std::string get_theme(AppState& state);
Status set_theme(const vesk::shell::AppHandle& app, AppState& state, const std::string& theme);
Status set_onboarding_completed(AppState& state, bool completed);
bool get_onboarding_completed(AppState& state);
// "push_to_talk" or "toggle".
std::string get_recording_mode(AppState& state);

// True when the text differs from what the slot holds (or the slot is
// empty); the slot then keeps a copy. False when it holds exactly the text.
bool remember_if_changed(Guarded<std::optional<std::string>>& slot, std::string_view text);

// Attaches the thirteen settings commands to the dispatcher.
void register_settings_commands();

}  // namespace vesk_lib::lib
