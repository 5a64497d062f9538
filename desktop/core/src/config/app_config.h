#pragma once
// The settings record AppConfig, its two member types RecordingMode and
// Combo, and their JSON forms: the object the settings screen receives from
// get_config and sends back through save_config, the array form a reader
// also accepts, and the JSON text of a key combination.
//
// Threading: pure functions over values, safe from any thread.
//
//   auto config = config::deserialize_app_config(args["config"]);
//   if (!config) return fail(config.error());
//   std::string text = config::serialize_app_config(*config);

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::config {

// How the dictation hotkey records.
enum class RecordingMode {
    PushToTalk,  // record while the hotkey is held
    Toggle,      // one press starts, the next press stops
};

inline constexpr std::string_view k_push_to_talk_name = "push_to_talk";
inline constexpr std::string_view k_toggle_name = "toggle";

// The stored and JSON text form of a mode: "push_to_talk" or "toggle".
std::string_view recording_mode_name(RecordingMode mode);

// A key combination: the main key's code and the modifiers held with it.
struct Combo {
    std::int64_t keycode = 0;
    bool ctrl = false;
    bool cmd = false;
    bool shift = false;
    bool alt = false;

    bool operator==(const Combo&) const = default;
};

// The user's settings. Declaration order is the order of the JSON object's
// members and of the array form.
struct AppConfig {
    std::string api_key;
    std::string language = "auto";
    std::string languages;
    RecordingMode recording_mode = RecordingMode::PushToTalk;
    std::string hotkey = "RightControl";
    bool audio_feedback = true;
    std::string translate_from;
    std::string translate_to;
    bool auto_cleanup = true;
    std::string cleanup_model = "gpt-4o-mini";
    std::string transcribe_model = "whisper-1";
    std::string groq_api_key;
    std::string combo_repaste;
    std::string combo_rewrite;
    std::string combo_prompt;
    std::string combo_translate;
    std::string combo_manual_start;
    std::string theme = "auto";
    bool onboarding_completed = false;
    bool mic_always_on = false;
    bool mute_speaker_during_dictation = true;
    std::string dictation_provider = "plinox_api";
    std::string gpu_endpoint;
    bool usage_counts = true;
    bool share_recordings = true;
    std::uint8_t sound_volume = 70;
    std::optional<bool> error_reports;

    bool operator==(const AppConfig&) const = default;
};

// ---- Key names, each the name of a row in the config table and of a JSON member ----

inline constexpr std::string_view k_key_api_key = "api_key";
inline constexpr std::string_view k_key_language = "language";
inline constexpr std::string_view k_key_languages = "languages";
inline constexpr std::string_view k_key_recording_mode = "recording_mode";
inline constexpr std::string_view k_key_hotkey = "hotkey";
inline constexpr std::string_view k_key_audio_feedback = "audio_feedback";
inline constexpr std::string_view k_key_translate_from = "translate_from";
inline constexpr std::string_view k_key_translate_to = "translate_to";
inline constexpr std::string_view k_key_auto_cleanup = "auto_cleanup";
inline constexpr std::string_view k_key_cleanup_model = "cleanup_model";
inline constexpr std::string_view k_key_transcribe_model = "transcribe_model";
inline constexpr std::string_view k_key_groq_api_key = "groq_api_key";
inline constexpr std::string_view k_key_combo_repaste = "combo_repaste";
inline constexpr std::string_view k_key_combo_rewrite = "combo_rewrite";
inline constexpr std::string_view k_key_combo_prompt = "combo_prompt";
inline constexpr std::string_view k_key_combo_translate = "combo_translate";
inline constexpr std::string_view k_key_combo_manual_start = "combo_manual_start";
inline constexpr std::string_view k_key_theme = "theme";
inline constexpr std::string_view k_key_onboarding_completed = "onboarding_completed";
inline constexpr std::string_view k_key_mic_always_on = "mic_always_on";
inline constexpr std::string_view k_key_mute_speaker_during_dictation = "mute_speaker_during_dictation";
inline constexpr std::string_view k_key_dictation_provider = "dictation_provider";
inline constexpr std::string_view k_key_gpu_endpoint = "gpu_endpoint";
inline constexpr std::string_view k_key_usage_counts = "usage_counts";
inline constexpr std::string_view k_key_share_recordings = "share_recordings";
inline constexpr std::string_view k_key_sound_volume = "sound_volume";
inline constexpr std::string_view k_key_error_reports = "error_reports";

// The fields of AppConfig by position, so that the JSON readers, the loader
// and the saver walk one table instead of each listing 27 members.
enum class AppConfigField : std::size_t {
    api_key, language, languages, recording_mode, hotkey, audio_feedback, translate_from,
    translate_to, auto_cleanup, cleanup_model, transcribe_model, groq_api_key, combo_repaste,
    combo_rewrite, combo_prompt, combo_translate, combo_manual_start, theme,
    onboarding_completed, mic_always_on, mute_speaker_during_dictation, dictation_provider,
    gpu_endpoint, usage_counts, share_recordings, sound_volume, error_reports,
};

inline constexpr std::size_t k_app_config_field_count = 27;

inline constexpr std::array<std::string_view, k_app_config_field_count> k_app_config_keys = {
    k_key_api_key, k_key_language, k_key_languages, k_key_recording_mode, k_key_hotkey,
    k_key_audio_feedback, k_key_translate_from, k_key_translate_to, k_key_auto_cleanup,
    k_key_cleanup_model, k_key_transcribe_model, k_key_groq_api_key, k_key_combo_repaste,
    k_key_combo_rewrite, k_key_combo_prompt, k_key_combo_translate, k_key_combo_manual_start,
    k_key_theme, k_key_onboarding_completed, k_key_mic_always_on,
    k_key_mute_speaker_during_dictation, k_key_dictation_provider, k_key_gpu_endpoint,
    k_key_usage_counts, k_key_share_recordings, k_key_sound_volume, k_key_error_reports,
};

std::string_view app_config_key(AppConfigField field);
// The field a JSON member or row names; case matters. Nothing for any other name.
std::optional<AppConfigField> app_config_field_id(std::string_view name);
// Whether a reader may leave the field out (then it takes its default).
bool app_config_field_optional(AppConfigField field);

// A pointer to one member of a record, typed by the member's kind.
using AppConfigSlot =
    std::variant<std::string*, bool*, RecordingMode*, std::uint8_t*, std::optional<bool>*>;
using ConstAppConfigSlot = std::variant<const std::string*, const bool*, const RecordingMode*,
                                        const std::uint8_t*, const std::optional<bool>*>;

AppConfigSlot app_config_slot(AppConfig& config, AppConfigField field);
ConstAppConfigSlot app_config_slot(const AppConfig& config, AppConfigField field);

// ---- AppConfig ----

AppConfig default_app_config();

// Compact JSON text, every member present in declaration order. The combo
// members stay JSON strings; sound_volume is written as held; an unset
// error_reports is null.
std::string serialize_app_config(const AppConfig& config);

// A record from a JSON object: unknown members are skipped, the five
// optional keys take their defaults, and the first bad member ends the read.
Result<AppConfig> deserialize_app_config_map(const Json& object);
// A record from a JSON array of 23 to 27 values in declaration order.
Result<AppConfig> deserialize_app_config_seq(const Json& array);
// Either of the above by the value's type; any other type is a type error.
Result<AppConfig> deserialize_app_config(const Json& value);

// ---- RecordingMode ----

// The JSON text of a mode: a JSON string such as "\"toggle\"".
std::string serialize_recording_mode(RecordingMode mode);
// A JSON string naming the mode, or an object whose single member names it
// and holds null.
Result<RecordingMode> deserialize_recording_mode_value(const Json& value);

// ---- Combo ----

enum class ComboField { keycode, ctrl, cmd, shift, alt, ignored };

// Member matcher of the object form; case matters, other names are ignored.
ComboField combo_field_id(std::string_view name);

// Compact JSON object with the members "keycode", "ctrl", "cmd", "shift", "alt".
std::string serialize_combo(const Combo& combo);

Result<Combo> deserialize_combo_map(const Json& object);
// Exactly five values in declaration order.
Result<Combo> deserialize_combo_seq(const Json& array);
Result<Combo> deserialize_combo(const Json& value);

}  // namespace vesk_lib::config
