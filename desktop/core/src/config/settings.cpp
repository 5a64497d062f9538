#include "config/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"

namespace vesk_lib::config {
namespace {

// Fixed statement texts, so that each is prepared once per connection and
// then taken from its cache.
const std::string k_select_value_sql = "SELECT value FROM config WHERE key = ?1";
const std::string k_select_all_sql = "SELECT key, value FROM config";
const std::string k_upsert_value_sql = "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)";
const std::string k_set_flag_sql = "INSERT OR REPLACE INTO config (key, value) VALUES (?1, 'true')";

// The highest volume a cue plays at, in percent.
constexpr unsigned k_max_sound_volume = 100;

// The saver's row order. It is not the declaration order: the translation
// pair follows the account e-mail. error_reports stays last, since an unset
// value ends the save.
constexpr std::array<AppConfigField, k_app_config_field_count> k_save_order = {
    AppConfigField::api_key,
    AppConfigField::language,
    AppConfigField::languages,
    AppConfigField::recording_mode,
    AppConfigField::hotkey,
    AppConfigField::audio_feedback,
    AppConfigField::auto_cleanup,
    AppConfigField::cleanup_model,
    AppConfigField::transcribe_model,
    AppConfigField::groq_api_key,
    AppConfigField::translate_from,
    AppConfigField::translate_to,
    AppConfigField::combo_repaste,
    AppConfigField::combo_rewrite,
    AppConfigField::combo_prompt,
    AppConfigField::combo_translate,
    AppConfigField::combo_manual_start,
    AppConfigField::theme,
    AppConfigField::onboarding_completed,
    AppConfigField::mic_always_on,
    AppConfigField::mute_speaker_during_dictation,
    AppConfigField::dictation_provider,
    AppConfigField::gpu_endpoint,
    AppConfigField::usage_counts,
    AppConfigField::share_recordings,
    AppConfigField::sound_volume,
    AppConfigField::error_reports,
};

template <class... F>
struct SettingsOverloaded : F... {
    using F::operator()...;
};

std::string_view bool_text(bool value) { return value ? k_true_text : k_false_text; }

// Exactly "true" or "false"; any other text is unreadable.
std::optional<bool> parse_bool(std::string_view text) {
    if (text == k_true_text) return true;
    if (text == k_false_text) return false;
    return std::nullopt;
}

// The stored text is read as the body of a JSON string, so escapes count
// and a stray double quote makes it unreadable.
std::optional<RecordingMode> parse_recording_mode(const std::string& text) {
    Json parsed = Json::parse("\"" + text + "\"", nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_string()) return std::nullopt;
    auto mode = deserialize_recording_mode_value(parsed);
    if (!mode) return std::nullopt;
    return *mode;
}

// An optional "+" and one or more ASCII digits, at most 255; then capped.
std::optional<std::uint8_t> parse_sound_volume(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(std::min(value, k_max_sound_volume));
}

// Parses one stored text into its member; an unreadable text leaves the default.
void load_into(AppConfigSlot slot, const std::string& text) {
    std::visit(SettingsOverloaded{
                   [&](std::string* s) { *s = text; },
                   [&](bool* b) { *b = parse_bool(text).value_or(*b); },
                   [&](RecordingMode* m) { *m = parse_recording_mode(text).value_or(*m); },
                   [&](std::uint8_t* v) { *v = parse_sound_volume(text).value_or(*v); },
                   [&](std::optional<bool>* o) { *o = parse_bool(text); },
               },
               slot);
}

// The stored text of one member; nothing for an unset error_reports.
std::optional<std::string> stored_text(ConstAppConfigSlot slot) {
    return std::visit(SettingsOverloaded{
                          [](const std::string* s) -> std::optional<std::string> { return *s; },
                          [](const bool* b) -> std::optional<std::string> { return std::string(bool_text(*b)); },
                          [](const RecordingMode* m) -> std::optional<std::string> {
                              return std::string(recording_mode_name(*m));
                          },
                          [](const std::uint8_t* v) -> std::optional<std::string> {
                              return std::to_string(std::min<unsigned>(*v, k_max_sound_volume));
                          },
                          [](const std::optional<bool>* o) -> std::optional<std::string> {
                              if (!*o) return std::nullopt;
                              return std::string(bool_text(**o));
                          },
                      },
                      slot);
}

}  // namespace

AppConfig load_app_config(db::Connection& conn) {
    // One statement for the whole record: a read of each key on its own
    // was a read transaction of its own, about thirty of them, and the
    // release reads the record on its way to the request.
    std::map<std::string, std::string, std::less<>> stored;
    if (auto stmt = conn.prepare_cached(k_select_all_sql)) {
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            auto key = stmt->get_text(0);
            auto value = stmt->get_text(1);
            // A value of another storage class reads as missing, as one read alone does.
            if (key && value) stored.emplace(std::move(*key), std::move(*value));
        }
    }
    auto text_of = [&](std::string_view key) -> const std::string* {
        auto found = stored.find(key);
        return found == stored.end() ? nullptr : &found->second;
    };
    AppConfig config = default_app_config();
    for (std::size_t i = 0; i < k_app_config_field_count; ++i) {
        auto field = static_cast<AppConfigField>(i);
        const std::string* text = text_of(app_config_key(field));
        if (field == AppConfigField::onboarding_completed && !text) {
            // Older installs never stored the flag; a stored session means
            // the user got past the introduction.
            const std::string* session = text_of(k_key_api_key);
            config.onboarding_completed = session && !session->empty();
            continue;
        }
        if (text) load_into(app_config_slot(config, field), *text);
    }
    return config;
}

std::optional<std::string> read_config_text(db::Connection& conn, std::string_view key) {
    return get_value(conn, key);
}

Status save_app_config(db::Connection& conn, const AppConfig& config) {
    for (auto field : k_save_order) {
        auto text = stored_text(app_config_slot(config, field));
        if (!text) continue;
        if (auto written = write_config_text(conn, app_config_key(field), *text); !written) return written;
    }
    return {};
}

Status write_config_text(db::Connection& conn, std::string_view key, std::string_view value) {
    auto run = conn.execute(k_upsert_value_sql, key, value);
    if (!run) return fail(fmt::format(k_config_save_error, run.error().message));
    return {};
}

std::optional<std::string> get_value(db::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare_cached(k_select_value_sql);
    if (!stmt) return std::nullopt;
    if (!stmt->bind(1, key)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto text = stmt->get_text(0);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool get_flag(db::Connection& conn, std::string_view key) { return get_value(conn, key) == k_true_text; }

Status set_value(db::Connection& conn, std::string_view key, std::string_view value) {
    auto run = conn.execute(k_upsert_value_sql, key, value);
    if (!run) return fail(fmt::format(k_set_value_error, key, run.error().message));
    return {};
}

Status set_flag(db::Connection& conn, std::string_view key) {
    auto run = conn.execute(k_set_flag_sql, key);
    if (!run) return fail(fmt::format(k_set_flag_error, run.error().message));
    return {};
}

bool features_name_meetings(std::string_view features) {
    for (;;) {
        const auto comma = features.find(',');
        if (text::trim_unicode(features.substr(0, comma)) == k_meetings_feature) return true;
        if (comma == std::string_view::npos) return false;
        features.remove_prefix(comma + 1);
    }
}

bool meetings_switch_on(db::Connection& conn, const char* features_env) {
    if (get_flag(conn, k_key_server_meetings) || get_flag(conn, k_key_feature_meetings)) return true;
    return features_env && features_name_meetings(features_env);
}

}  // namespace vesk_lib::config
