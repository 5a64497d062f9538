#pragma once
// The config table of config.db: the settings record AppConfig stored one
// text row per key, and the settings that live outside the record and are
// read and written one key at a time.
//
// Threading: every function runs while the caller holds the ConfigStore
// mutex, for one operation (a load or a save is one operation); none takes
// a lock itself. Reads never fail: a missing row, a failed query and an
// unreadable value all give the setting's default.

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace vesk_lib::config {

// ---- The settings record ----

inline constexpr std::string_view k_config_save_error = "Config save error: {}";

// The record, every missing or unreadable key at its default. Never fails
// and logs nothing.
AppConfig load_app_config(db::Connection& conn);

// The loader's single-key read: the row's text, or nothing when there is no
// row or the read fails.
std::optional<std::string> read_config_text(db::Connection& conn, std::string_view key);

// Writes the record row by row, outside any transaction. The first failing
// row ends the save with "Config save error: {}"; the rows before it keep
// their new values. An unset error_reports leaves its row untouched.
Status save_app_config(db::Connection& conn, const AppConfig& config);

// The saver's single-row write.
Status write_config_text(db::Connection& conn, std::string_view key, std::string_view value);

// ---- Single-key settings ----
// Rows outside the record; none of them shares a name with an AppConfig key.

inline constexpr std::string_view k_key_audio_input = "audio_input";
inline constexpr std::string_view k_key_owner_user_id = "owner_user_id";
// "true" from the start of an account data wipe until everything it removes
// is gone; while it is set nothing of the old account may reach the service.
inline constexpr std::string_view k_key_wipe_pending = "wipe_pending";
inline constexpr std::string_view k_key_had_account = "had_account";
inline constexpr std::string_view k_key_recordings_notice_seen = "recordings_notice_seen";
inline constexpr std::string_view k_key_recordings_backfill_done = "recordings_backfill_done";
inline constexpr std::string_view k_key_server_meetings = "server_meetings";
inline constexpr std::string_view k_key_feature_meetings = "feature_meetings";
inline constexpr std::string_view k_key_server_speakers = "server_speakers";
inline constexpr std::string_view k_key_server_diagnostics = "server_diagnostics";
inline constexpr std::string_view k_key_meeting_call_suggest = "meeting_call_suggest";
inline constexpr std::string_view k_key_meeting_call_never = "meeting_call_never";
inline constexpr std::string_view k_key_meeting_echo_rule = "meeting_echo_rule";
inline constexpr std::string_view k_key_meeting_echo_cancel = "meeting_echo_cancel";
inline constexpr std::string_view k_key_meeting_local_retention_days = "meeting_local_retention_days";
inline constexpr std::string_view k_key_meeting_auto_stop_minutes = "meeting_auto_stop_minutes";
inline constexpr std::string_view k_key_meeting_language = "meeting_language";
inline constexpr std::string_view k_key_meeting_notes_language = "meeting_notes_language";
inline constexpr std::string_view k_key_meeting_calendar_suggest = "meeting_calendar_suggest";
inline constexpr std::string_view k_key_meeting_calendar_never = "meeting_calendar_never";
inline constexpr std::string_view k_key_fr_first_launch_ms = "fr_first_launch_ms";
inline constexpr std::string_view k_key_fr_first_external_done = "fr_first_external_done";
inline constexpr std::string_view k_key_sync_cursor = "sync_cursor";

inline constexpr std::string_view k_set_value_error = "set_value {}: {}";
inline constexpr std::string_view k_set_flag_error = "set flag: {}";

// The only stored text a flag reader counts as true.
inline constexpr std::string_view k_true_text = "true";
inline constexpr std::string_view k_false_text = "false";

// The row's text; nothing for a missing row or any failure. Logs nothing.
std::optional<std::string> get_value(db::Connection& conn, std::string_view key);
// True only when the row exists and holds exactly "true".
bool get_flag(db::Connection& conn, std::string_view key);
// Inserts or replaces the row. Error: "set_value {key}: {database message}".
Status set_value(db::Connection& conn, std::string_view key, std::string_view value);
// Sets a one-time flag (stored as "true"). Error: "set flag: {database message}".
Status set_flag(db::Connection& conn, std::string_view key);

// ---- The meetings switch ----

// The environment variable whose comma-separated items can turn features on.
inline constexpr std::string_view k_features_env = "VESK_FEATURES";
inline constexpr std::string_view k_meetings_feature = "meetings";

// On when server_meetings or feature_meetings holds exactly "true", or the
// features list (the value of VESK_FEATURES; null when unset) holds the
// item "meetings" once white space around each item is trimmed.
bool meetings_switch_on(db::Connection& conn, const char* features_env);
// Whether a comma-separated feature list (the VESK_FEATURES value) has an
// item that, trimmed, is exactly "meetings".
bool features_name_meetings(std::string_view features);

}  // namespace vesk_lib::config
