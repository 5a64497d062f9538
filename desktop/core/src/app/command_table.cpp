/*
 * Holds the table of commands that can be called by name, and the lookups into it. Each row gives
 * the name, the mode, the k_inject_ entries, the arguments to take from the payload and, where it
 * differs from the default, the kind of answer. The table is built at compile time, and the
 * static_asserts after it check the number of rows per mode, that names are unique and how long
 * they are, so a faulty edit stops the build. command_index and find_command then search it by
 * exact name, one returning a position and the other a pointer.
 */
#include "app/command_table.h"

#include <algorithm>

namespace vesk_lib::lib {
namespace {

// Short names for the modes, so that a row of the table fits on one line.
constexpr auto Sync = Mode::Sync;
constexpr auto Async = Mode::Async;
constexpr auto Inline = Mode::Inline;

constexpr auto k_app = k_inject_app;
constexpr auto k_state = k_inject_state;
// k_meetings and k_ms are two separate entries: the sign-out and account deletion rows carry
// k_meetings, while rows such as meeting_start carry k_ms.
constexpr auto k_meetings = k_inject_meetings;
constexpr auto k_ms = k_inject_ms;

// These helpers each build one argument row; the kind they set decides which take function
// take_argument calls. A text must be present and be a string, though it may be empty.
constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
// Leaving the key out and sending null mean the same here, but a number or another type is still
// an error.
constexpr ArgSpec opt_text(std::string_view key) { return {key, ArgKind::OptionalText}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgKind::Boolean}; }
// Required, and a whole number that fits a signed 64-bit integer.
constexpr ArgSpec integer(std::string_view key) { return {key, ArgKind::Integer}; }
// Optional, and limited to 0 through 4294967295; a negative number is refused, not clamped.
constexpr ArgSpec opt_count(std::string_view key) { return {key, ArgKind::OptionalCount}; }
// Accepts JSON of whatever type, so checking its shape is left to the command.
constexpr ArgSpec opt_json(std::string_view key) { return {key, ArgKind::OptionalJson}; }
// Required; the value has to pass config::deserialize_combo, whose error text becomes the cause.
constexpr ArgSpec combo(std::string_view key) { return {key, ArgKind::Combo}; }
// Required, but the list may be empty; one element that is not a string fails the whole argument.
constexpr ArgSpec texts(std::string_view key) { return {key, ArgKind::TextList}; }
// The one helper that sets the third field, which take_record uses to choose the reader. A new
// RecordType also needs a slot in the reader array and a reader registered for it.
constexpr ArgSpec record(std::string_view key, RecordType type) { return {key, ArgKind::Record, type}; }
// The key is empty because a byte body has no keys. take_argument returns monostate for this kind
// and does not look at the payload.
constexpr ArgSpec raw_body() { return {{}, ArgKind::RawBody}; }

// Argument keys are matched exactly against the payload, so "altForms" has to be spelled as the
// front end sends it. For get_history the payload {"limit": 20} gives a count of 20 and no query,
// while {"limit": -1} is refused. The array's size is k_command_count, so a new row needs that
// constant raised too: with too many rows the build fails at once, and with too few the rest are
// blank rows whose empty names fail the length check below. Only feedback_draft_bytes names an
// answer kind.
constexpr std::array<CommandSpec, k_command_count> k_commands = {{
    // Settings and history.
    {"get_config", Async, {k_state}, {}},
    {"save_config", Async, {k_app, k_state}, {record("config", RecordType::AppConfig)}},
    {"update_config", Async, {k_app, k_state}, {opt_json("changes")}},
    {"set_audio_input", Sync, {k_state}, {opt_text("id")}},
    {"audio_inputs", Async, {k_state}, {}},
    {"check_input_device_present", Sync, {}, {}},
    {"get_hotkey", Sync, {k_state}, {}},
    {"get_language", Sync, {k_state}, {}},
    {"get_theme", Sync, {k_state}, {}},
    {"set_theme", Sync, {k_app, k_state}, {text("theme")}},
    {"set_onboarding_completed", Sync, {k_state}, {boolean("completed")}},
    {"get_onboarding_completed", Sync, {k_state}, {}},
    {"get_recording_mode", Sync, {k_state}, {}},
    {"get_history", Sync, {k_state}, {opt_count("limit"), opt_text("query")}},
    {"history_count", Sync, {k_state}, {}},
    {"delete_history_entry", Sync, {k_app}, {integer("id")}},
    {"clear_history", Sync, {k_app}, {}},
    {"undo_history_delete", Sync, {k_state}, {}},
    {"undo_rewrite", Sync, {k_app}, {}},
    {"get_rewrite_text", Sync, {}, {}},
    {"recordings_notice", Inline, {k_state}, {}},
    {"ack_recordings_notice", Sync, {k_state}, {}},

    // Application, permissions, hotkey capture and feature status.
    {"quit_app", Inline, {k_app}, {}},
    {"exit_busy", Inline, {k_app}, {}},
    {"open_url", Sync, {}, {text("url")}},
    {"open_log_dir", Async, {k_app}, {}},
    {"open_recordings_dir", Async, {k_app}, {}},
    {"set_update_available", Sync, {k_app}, {text("version")}},
    {"set_autostart", Async, {k_app}, {boolean("enabled")}},
    {"get_autostart", Async, {k_app}, {}},
    {"cancel_recording", Async, {k_app, k_state}, {}},
    {"frontend_log", Sync, {}, {text("level"), text("message")}},
    {"system_check", Sync, {}, {}},
    {"get_pill_state", Sync, {k_state}, {}},
    {"store_install", Sync, {}, {}},
    {"check_microphone_permission", Sync, {}, {}},
    {"request_microphone_permission", Async, {}, {}},
    {"open_microphone_settings", Inline, {}, {}},
    {"open_accessibility_settings", Inline, {}, {}},
    {"request_accessibility_permission", Inline, {}, {}},
    {"repair_accessibility", Sync, {k_app}, {}},
    {"allow_typing", Async, {}, {}},
    {"test_hotkey_tap", Async, {}, {}},
    {"start_hotkey_capture", Sync, {}, {}},
    {"start_combo_hotkey_capture", Sync, {}, {}},
    {"poll_combo_hotkey_capture", Inline, {}, {}},
    {"feedback_drops", Sync, {}, {boolean("enabled")}},
    {"feedback_capabilities", Sync, {}, {}},
    {"feedback_voice_cancel", Sync, {}, {}},
    {"feedback_screen_permission", Sync, {}, {}},
    {"meeting_calendar_status", Sync, {k_app}, {}},

    // Account and history sync.
    {"auth_state", Sync, {k_state}, {}},
    {"had_account", Sync, {k_state}, {}},
    {"start_sign_in", Async, {k_app}, {text("provider")}},
    {"cancel_sign_in", Sync, {k_app}, {}},
    {"get_account_info", Async, {k_state}, {}},
    {"set_user_profile", Async, {k_state}, {text("writingStyle"), text("language"), text("bio"), text("customInstructions")}},
    {"set_user_roles", Async, {k_state}, {texts("roles")}},
    {"get_team_members", Async, {k_state}, {}},
    {"create_invite", Async, {k_state}, {text("email")}},
    {"sign_out_check", Sync, {k_state, k_meetings}, {}},
    {"sign_out", Async, {k_app, k_state, k_meetings}, {boolean("force")}},
    {"delete_account", Async, {k_app, k_state, k_meetings}, {}},
    {"sync_snippets", Async, {k_state}, {}},

    // Windows, pills and panels.
    {"overlay_repaint", Sync, {k_app}, {}},
    {"set_pill_visible", Sync, {k_app}, {boolean("visible")}},
    {"show_pill_meter", Sync, {k_app}, {opt_json("place")}},
    {"hide_pill_meter", Sync, {k_app}, {}},
    {"get_overlay_anchor", Sync, {k_app}, {}},
    {"get_translate_mode", Sync, {}, {}},
    {"set_translate_mode", Sync, {k_app, k_state}, {text("from"), text("to")}},
    {"cycle_translate_mode", Sync, {k_app, k_state}, {}},
    {"is_translate_active", Sync, {}, {}},
    {"check_accessibility", Sync, {}, {}},
    {"get_rewrite_context", Sync, {}, {}},
    {"set_overlay_compact", Sync, {k_app}, {boolean("compact")}},
    {"close_rewrite_prompt", Sync, {k_app}, {}},
    {"close_translate_menu", Sync, {k_app}, {}},
    {"show_main_window_cmd", Sync, {k_app}, {opt_text("nav")}},
    {"get_translate_preview", Sync, {}, {}},
    {"close_translate_preview", Sync, {k_app}, {}},

    // Dictation.
    {"set_hotkey", Sync, {k_app, k_state}, {text("name")}},
    {"set_combo_hotkey", Sync, {k_state}, {text("name"), combo("combo")}},
    {"get_combo_hotkeys", Sync, {}, {}},
    {"poll_hotkey_capture", Sync, {}, {}},
    {"webview_key", Sync, {}, {text("code"), boolean("pressed")}},
    {"rewrite_text", Async, {k_app, k_state}, {text("text"), text("instruction"), opt_text("screenContext")}},
    {"open_rewrite_prompt", Async, {k_app}, {text("text")}},
    {"show_translate_menu", Async, {k_app}, {}},
    {"start_recording", Async, {k_app, k_state}, {}},
    {"paste_text", Async, {k_app}, {text("text")}},
    {"stop_and_transcribe", Async, {k_app}, {}},

    // Dictionary and glossary; the meeting call offer.
    {"get_dictionary", Async, {k_state}, {}},
    {"add_dictionary_entry", Async, {k_state}, {text("spoken"), text("corrected")}},
    {"remove_dictionary_entry", Async, {k_state}, {integer("id")}},
    {"record_correction", Async, {k_state}, {text("before"), text("after")}},
    {"get_dictionary_problem", Async, {k_state}, {}},
    {"export_dictionary", Async, {k_state}, {}},
    {"import_dictionary", Async, {k_state}, {text("json")}},
    {"get_glossary", Async, {k_state}, {}},
    {"add_glossary_entry", Async, {k_state}, {text("term"), text("category"), texts("altForms"), text("description")}},
    {"remove_glossary_entry", Async, {k_state}, {text("id")}},
    {"import_glossary", Async, {k_state}, {record("entries", RecordType::GlossaryTermList)}},
    {"meeting_call_offer", Sync, {}, {}},

    // Meeting notes.
    // Every meeting command that may wait for the live slot, which a starting
    // meeting holds while it opens its streams, runs off the main thread; the
    // switch waits for it too when it is off (a live meeting keeps it on).
    {"meeting_setup_status", Async, {k_app, k_ms}, {}},
    {"meeting_request_permissions", Async, {k_app, k_ms}, {}},
    {"meeting_start", Async, {k_app, k_ms}, {opt_text("title"), opt_text("resumeId"), opt_text("kind"), opt_text("language")}},
    {"meeting_stop", Async, {k_app, k_ms}, {opt_text("id")}},
    {"meeting_pause", Async, {k_app, k_ms}, {}},
    {"meeting_resume", Async, {k_app, k_ms}, {}},
    {"meeting_list_local", Async, {k_app, k_ms}, {}},
    {"meeting_delete", Async, {k_app, k_ms}, {text("id")}},
    {"meeting_keep_local", Async, {k_app, k_ms}, {text("id")}},
    {"meeting_set_option", Async, {k_app}, {text("key"), text("value")}},
    {"meeting_set_language", Async, {k_app}, {text("language")}},
    {"meeting_set_notes_language", Async, {k_app}, {text("language")}},
    {"meeting_calendar_set", Async, {k_app}, {boolean("on")}},
    {"meeting_calendar_never", Async, {k_app}, {text("eventId")}},
    {"meeting_cache_load", Sync, {k_state}, {}},
    {"meeting_cache_save", Sync, {k_state}, {text("id"), opt_json("entry")}},
    {"meeting_window_show", Sync, {k_app}, {}},
    {"meeting_window_hide", Sync, {k_app}, {}},
    {"meetings_api", Async, {k_state}, {text("method"), text("path"), opt_json("body")}},

    // Feedback and diagnostics.
    {"error_reports", Sync, {}, {opt_text("locale")}},
    {"feedback_diagnostics", Sync, {k_app}, {}},
    {"feedback_draft", Sync, {}, {}},
    {"feedback_draft_add", Sync, {}, {raw_body()}},
    {"feedback_draft_bytes", Sync, {}, {text("id")}, AnswerKind::RawBytes},
    {"feedback_draft_remove", Sync, {}, {text("id")}},
    {"feedback_draft_clear", Sync, {}, {}},
    {"feedback_voice_start", Sync, {k_state}, {}},
    {"feedback_voice_level", Sync, {}, {}},
    {"feedback_voice_stop", Sync, {}, {}},
    {"feedback_record_start", Sync, {k_state}, {boolean("withVoice")}},
    {"feedback_record_status", Inline, {}, {}},
    {"feedback_record_cancel", Sync, {}, {}},
    {"feedback_record_stop", Async, {k_app}, {}},
    {"feedback_capture_screen", Async, {}, {}},
    {"feedback_send", Async, {k_state}, {text("kind"), text("body"), opt_json("diagnostics")}},
    {"feedback_transcribe", Async, {k_state}, {text("id")}},
}};

constexpr std::size_t count_mode(Mode mode) {
    // std::count_if is constexpr since C++20, which is what lets the assertion below run this
    // during the build.
    return static_cast<std::size_t>(
        std::count_if(k_commands.begin(), k_commands.end(), [mode](const CommandSpec& c) { return c.mode == mode; }));
}
// Sync here leaves out the inline rows, so the message's 83 is 75 plus 8, and all three counts add
// up to 140 rows. Moving one command from Sync to Async means changing 75 to 74 and 57 to 58, and
// the numbers in the message to 82 and 58.
static_assert(count_mode(Mode::Sync) == 75 && count_mode(Mode::Inline) == 8 && count_mode(Mode::Async) == 57,
              "the command table holds 83 synchronous commands, 8 of them inline, and 57 asynchronous ones");

// Compares each pair once by starting the inner loop after the outer row, which for 140 rows makes
// 9730 comparisons, all of them at compile time.
constexpr bool names_unique() {
    for (std::size_t i = 0; i < k_commands.size(); ++i)
        for (std::size_t j = i + 1; j < k_commands.size(); ++j)
            if (k_commands[i].name == k_commands[j].name) return false;
    return true;
}
// command_index stops at its first match, so a second row with the same name could never be
// reached.
static_assert(names_unique(), "a name may route to one command only");

// Both bounds are inclusive and count bytes.
constexpr bool name_lengths_within(std::size_t shortest, std::size_t longest) {
    return std::all_of(k_commands.begin(), k_commands.end(), [=](const CommandSpec& c) {
        return c.name.size() >= shortest && c.name.size() <= longest;
    });
}
// Both limits are in use: quit_app has 8 bytes and request_accessibility_permission has 32. A
// shorter or longer name needs the limit and the message changed together.
static_assert(name_lengths_within(8, 32), "command names are 8 to 32 bytes long");

}  // namespace

// The span views the constexpr array itself, so it stays valid for the whole run and nothing is
// copied. Its fixed extent carries the row count in the type.
std::span<const CommandSpec, k_command_count> command_table() { return k_commands; }

// Walks the rows in table order and returns the position, which also indexes the span from
// command_table. Positions shift when a row is inserted or moved, so they should not be stored
// beyond one build.
std::optional<std::size_t> command_index(std::string_view name) {
    // Only names of the same length are compared, byte for byte.
    for (std::size_t i = 0; i < k_commands.size(); ++i) {
        const std::string_view candidate = k_commands[i].name;
        // The match is exact and case-sensitive: "get_theme" finds its row, "Get_Theme" does not.
        // An empty name matches nothing, as the shortest name in the table has 8 bytes.
        if (candidate.size() == name.size() && candidate == name) return i;
    }
    return std::nullopt;
}

// Returns a pointer into the static table, which the caller must not free and may keep for the
// whole run.
const CommandSpec* find_command(std::string_view name) {
    const auto index = command_index(name);
    // An unknown name gives nullptr, so callers have to test the result before they read the row.
    return index ? &k_commands[*index] : nullptr;
}

}  // namespace vesk_lib::lib
