#pragma once
// What makes meeting notes visible on the desktop at start: the meetings
// switch, the hidden meeting window "meeting" and the tray's meeting
// submenu with its language rows and entry ids. The tray menu places the
// submenu and handles its clicks by these ids.
//
// At start, when the switch is on:
//
//   auto submenu = meeting_window::build_meeting_submenu(meetings::commands::meeting_language(app));
//   lib::insert_meeting_submenu(menu, std::move(submenu));
//   meeting_window::create_meeting_window(app);
//
// Threading: meetings_feature_enabled takes the config.db mutex for its
// reads and no other lock. The builders are pure. create_meeting_window and
// mark_meeting_window_hidden are safe from any thread; the shell carries the
// window work to the main thread (never call them while the main thread
// waits for the caller).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/desktop.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::meeting_window {

inline constexpr std::string_view k_log_target = "vesk_lib::meeting_window";

// The meeting window; the front end picks the meeting screen by its label.
inline constexpr std::string_view k_meeting_window_label = "meeting";
inline constexpr std::string_view k_meeting_window_url = "index.html";
inline constexpr std::string_view k_meeting_window_title = "Meeting";
inline constexpr vesk::platform::LogicalSize k_meeting_window_size{860, 580};
inline constexpr vesk::platform::LogicalSize k_meeting_window_min_size{380, 320};

inline constexpr std::string_view k_window_ready_log = "[meetings] meeting window ready (hidden)";
inline constexpr std::string_view k_window_failed_log = "[meetings] failed to create the meeting window: {}";
inline constexpr std::string_view k_window_build_error = "could not build the window {}";
inline constexpr std::string_view k_server_flag_failed_log = "[meetings] keeping the server flag failed: {}";
inline constexpr std::string_view k_turned_by_server_log = "[meetings] turned {} by the server";
inline constexpr std::string_view k_tray_update_failed_log = "[meetings] tray menu update failed: {}";
inline constexpr std::string_view k_no_tray_menu_cause = "the tray menu does not exist";
inline constexpr std::string_view k_meetings_enabled_event = "meetings-enabled";

// Ids of the tray's meeting entries; the tray menu acts on them.
inline constexpr std::string_view k_meeting_submenu_id = "meeting_start";
inline constexpr std::string_view k_meeting_start_call_id = "meeting_start_call";
inline constexpr std::string_view k_meeting_start_in_person_id = "meeting_start_in_person";
inline constexpr std::string_view k_meeting_call_offer_id = "meeting_call_offer";
inline constexpr std::string_view k_meeting_lang_prefix = "meeting_lang:";

// Where the meeting submenu goes: right after "show", or after the update
// entry and its separator when those lead the menu.
inline constexpr std::size_t k_meeting_submenu_position = 1;
inline constexpr std::size_t k_meeting_submenu_position_after_update = 3;

// Texts of the tray's meeting submenu.
inline constexpr std::string_view k_meeting_submenu_text = "Start meeting notes";
inline constexpr std::string_view k_meeting_start_call_text = "Call";
inline constexpr std::string_view k_meeting_start_in_person_text = "In person";
inline constexpr std::string_view k_language_submenu_text = "Language";

// One row of the language submenu.
struct LanguageRow {
    std::string code;
    std::string label;
    bool operator==(const LanguageRow&) const = default;
};

// Whether meetings are on: the stored "server_meetings" or "feature_meetings"
// switch, or "meetings" in VESK_FEATURES. An unreadable row counts as absent.
bool meetings_feature_enabled(lib::AppState& state);

// Applies the account's meetings feature, as the account refresh reads it:
// stores "server_meetings" ("true" or "false", written only when the stored
// text differs), and when the meetings switch as a whole changes with it
// (the other sources may keep it where it was) puts the tray's meeting
// submenu in or takes it out, builds the hidden meeting window or hides it,
// and emits "meetings-enabled" with the new value. Turning off while a
// meeting records changes nothing visible yet, so that the meeting keeps
// its window and its stop: apply_switch_after_meeting does that part once
// the meeting has ended. Takes the config.db mutex for its reads and the
// write, one at a time, and the live slot, never inside each other.
void set_meetings_enabled(const vesk::shell::AppHandle& app, bool on);

inline constexpr std::string_view k_switch_off_waits_log =
    "[meetings] the live meeting keeps its window and tray entries until it ends";

// Once a meeting has ended: applies a switch-off that waited for it (the
// tray's meeting submenu out, the window hidden, "meetings-enabled" false)
// unless the switch is on again by now. Nothing happens when none waits.
void apply_switch_after_meeting(const vesk::shell::AppHandle& app);

// Builds the meeting window hidden and logs the result. A window that
// cannot be built is logged and nothing else happens: the feature works
// without it.
void create_meeting_window(const vesk::shell::AppHandle& app);

// The rows in order: auto, hi+en, en, hi; when the current language is none
// of those codes (compared byte for byte), a fifth row with the current
// language as code and in upper case as label.
std::vector<LanguageRow> language_items(std::string_view current);

// The row's check item: id "meeting_lang:" + code, the label, enabled,
// checked exactly when the code equals the current language.
vesk::platform::MenuItem language_item(const LanguageRow& row, std::string_view current);

// The submenu "Start meeting notes": "Call", "In person" and the
// "Language" submenu with the rows for the current language. Building
// plain menu values cannot fail.
vesk::platform::MenuItem build_meeting_submenu(std::string_view current);

// The same submenu for the running application: when the switch turns on
// and whenever the meeting language changes. Menu entries are plain values
// on this desktop, so the set-up and the running tray share one builder.
vesk::platform::MenuItem build_meeting_items(std::string_view current);

inline constexpr std::string_view k_tray_language_failed_log = "[meetings] tray language update failed: {}";

// Rebuilds the meeting submenu where it stands, so that its check marks
// follow the stored meeting language. Nothing happens without TrayMenu or
// while the menu holds no meeting submenu; a tray icon that is not there to
// edit is logged. Takes the config.db mutex for the language read, before the
// tray's edit lock and never inside it.
void update_tray_language(const vesk::shell::AppHandle& app);

// The meeting window was hidden by its close: clears the shown flag of
// MeetingsState. Does nothing before MeetingsState is registered.
void mark_meeting_window_hidden(const vesk::shell::AppHandle& app);

// ---- The meeting entries of the running tray menu ----

// Inserts the meeting submenu at position 1, or 3 when the menu holds the
// update entry. False without TrayMenu.
bool place_meeting_submenu(const vesk::shell::AppHandle& app, vesk::platform::MenuItem submenu);

// Inserts the call offer directly above the meeting submenu, or at position
// 1 without it. False without TrayMenu.
bool place_call_offer(const vesk::shell::AppHandle& app, vesk::platform::MenuItem item);

// Whether the query of a requested path (the part after its first "?")
// holds only ASCII letters, digits, "&", "=" and "_"; an empty query is
// plain. The meetings proxy refuses a route whose query is not.
bool plain_query(std::string_view query);

inline constexpr std::string_view k_call_offer_text = "Take notes for {} call";

// Shows the call offer for the named call application: puts the plain item
// "Take notes for {} call" above the meeting submenu, or renames the plain
// item already there; an item of another kind under the id is left alone.
// No name removes the item. Without TrayMenu nothing changes and it still
// succeeds; the shell's menu edits report no failure of their own.
vesk_lib::Status update_call_offer_item(const vesk::shell::AppHandle& app, const std::optional<std::string>& name);

}  // namespace vesk_lib::meeting_window
