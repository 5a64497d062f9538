/*
 * Checks the table of commands and the registry of bodies that are attached to its names. The
 * first tests look at the table alone: exact lookup, and rules that must hold for every row. After
 * that the application's registrations are run, and each registered command's row is compared with
 * a second, hand-written list. A change to a listed command's mode, injected values or arguments
 * therefore has to be made in both places. The registry is shared between tests, so the fixture
 * empties it after each one.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "session/session.h"
#include "hotkey/hotkey_commands.h"
#include "dictation/pipeline.h"
#include "hotkey/state_machine.h"
#include "injector/insertion.h"
#include "commands/app_commands.h"
#include "commands/feature_commands.h"
#include "commands/history_commands.h"
#include "commands/permission_commands.h"
#include "surfaces/pill.h"
#include "commands/settings_commands.h"
#include "surfaces/translation.h"
#include "surfaces/main_window.h"

namespace vesk_lib::lib {
namespace {

TEST(CommandTable, LookupIsExactAndBytewise) {
    // The name is a std::string so that it can hold a zero byte. The case with length 9 is the
    // eight letters of quit_app plus that byte; a lookup that stopped at the zero would wrongly
    // find the command.
    struct Case {
        std::string name;
        bool known;
    };
    const std::vector<Case> cases = {
        {"quit_app", true},
        {"feedback_draft_bytes", true},
        {"check_input_device_present", true},
        {"meeting_request_permissions", true},
        {"Quit_app", false},
        {"QUIT_APP", false},
        {"quit_app ", false},
        {" quit_app", false},
        {"quit_ap", false},
        {"quit_appp", false},
        {std::string("quit_app\0", 9), false},
        {"", false},
        {"meeting_play", false},
        {"plugin:log|log", false},
        {"feedback_draft", true},  // a prefix of other names is a name of its own
        {"feedback_dra", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandSpec* row = find_command(c.name);
        EXPECT_EQ(row != nullptr, c.known);
        if (row) {
            // Finding some row is not enough: a lookup by prefix could answer "feedback_draft"
            // with the row of a longer name.
            EXPECT_EQ(row->name, c.name);
        }
    }
}

// Only the draft-bytes command answers raw bytes and only the draft-add
// command reads a raw body; every injected key is one the dispatcher knows.
TEST(CommandTable, RawBytesRawBodiesAndInjectedKeysAreWhereTheyBelong) {
    // The set compares the texts behind the views, not their addresses, so a row may spell a key
    // with a literal of its own.
    const std::set<std::string_view> keys = {k_inject_app, k_inject_state, k_inject_meetings, k_inject_ms};
    for (const CommandSpec& row : command_table()) {
        SCOPED_TRACE(std::string(row.name));
        // Comparing two truth values checks both directions: no other command may answer raw
        // bytes, and this one may not stop doing so. The comparisons below work the same way.
        EXPECT_EQ(row.answer == AnswerKind::RawBytes, row.name == "feedback_draft_bytes");
        bool raw_body = false;
        for (const ArgSpec& arg : row.args) {
            raw_body = raw_body || arg.kind == ArgKind::RawBody;
            // A record argument has to say which record it is, and no other kind may name one.
            EXPECT_EQ(arg.kind == ArgKind::Record, arg.record != RecordType::None);
            // A raw body is the whole payload and has no key to be found under; every other kind
            // needs one.
            EXPECT_EQ(arg.key.empty(), arg.kind == ArgKind::RawBody);
        }
        EXPECT_EQ(raw_body, row.name == "feedback_draft_add");
        for (std::string_view key : row.injected) EXPECT_TRUE(keys.contains(key)) << key;
    }
}

// What every command that has a body must look like. Rows are added here as
// bodies are registered.
struct ExpectedRow {
    std::string_view name;
    Mode mode;
    // Order counts, since the lists are compared as sequences: app before state does not equal
    // state before app.
    std::vector<std::string_view> injected;
    // Key and kind in the order of the table. The record type is not part of the comparison, so a
    // record argument is pinned only as far as being one.
    std::vector<std::pair<std::string_view, ArgKind>> args;
};

// Built once and kept for the life of the process, so a pointer to one of its rows stays valid
// after the call that returned the list.
const std::vector<ExpectedRow>& expected_rows() {
    static const std::vector<ExpectedRow> rows = {
        {"set_theme", Mode::Sync, {"app", "state"}, {{"theme", ArgKind::Text}}},
        {"get_history", Mode::Sync, {"state"}, {{"limit", ArgKind::OptionalCount}, {"query", ArgKind::OptionalText}}},
        {"delete_history_entry", Mode::Sync, {"app"}, {{"id", ArgKind::Integer}}},
        {"meeting_stop", Mode::Async, {"app", "ms"}, {{"id", ArgKind::OptionalText}}},
        {"recordings_notice", Mode::Inline, {"state"}, {}},
        {"sign_out", Mode::Async, {"app", "state", "meetings"}, {{"force", ArgKind::Boolean}}},
        {"meeting_cache_save", Mode::Sync, {"state"}, {{"id", ArgKind::Text}, {"entry", ArgKind::OptionalJson}}},
        {"set_combo_hotkey", Mode::Sync, {"state"}, {{"name", ArgKind::Text}, {"combo", ArgKind::Combo}}},
        {"save_config", Mode::Async, {"app", "state"}, {{"config", ArgKind::Record}}},
        {"update_config", Mode::Async, {"app", "state"}, {{"changes", ArgKind::OptionalJson}}},
        {"feedback_draft_add", Mode::Sync, {}, {{"", ArgKind::RawBody}}},
        {"show_main_window_cmd", Mode::Sync, {"app"}, {{"nav", ArgKind::OptionalText}}},
        {"auth_state", Mode::Sync, {"state"}, {}},
        {"set_hotkey", Mode::Sync, {"app", "state"}, {{"name", ArgKind::Text}}},
        {"get_combo_hotkeys", Mode::Sync, {}, {}},
        {"poll_hotkey_capture", Mode::Sync, {}, {}},
        {"webview_key", Mode::Sync, {}, {{"code", ArgKind::Text}, {"pressed", ArgKind::Boolean}}},
        {"start_hotkey_capture", Mode::Sync, {}, {}},
        {"start_combo_hotkey_capture", Mode::Sync, {}, {}},
        {"poll_combo_hotkey_capture", Mode::Inline, {}, {}},
        {"paste_text", Mode::Async, {"app"}, {{"text", ArgKind::Text}}},
        {"clear_history", Mode::Sync, {"app"}, {}},
        {"start_recording", Mode::Async, {"app", "state"}, {}},
        {"cancel_recording", Mode::Async, {"app", "state"}, {}},
        {"open_rewrite_prompt", Mode::Async, {"app"}, {{"text", ArgKind::Text}}},
        {"show_translate_menu", Mode::Async, {"app"}, {}},
        {"undo_rewrite", Mode::Sync, {"app"}, {}},
        {"get_rewrite_text", Mode::Sync, {}, {}},
        {"get_rewrite_context", Mode::Sync, {}, {}},
        {"close_rewrite_prompt", Mode::Sync, {"app"}, {}},
        {"close_translate_menu", Mode::Sync, {"app"}, {}},
        {"get_translate_preview", Mode::Sync, {}, {}},
        {"close_translate_preview", Mode::Sync, {"app"}, {}},
        {"stop_and_transcribe", Mode::Async, {"app"}, {}},
        {"history_count", Mode::Sync, {"state"}, {}},
        {"undo_history_delete", Mode::Sync, {"state"}, {}},
        {"ack_recordings_notice", Mode::Sync, {"state"}, {}},
        {"get_config", Mode::Async, {"state"}, {}},
        {"set_audio_input", Mode::Sync, {"state"}, {{"id", ArgKind::OptionalText}}},
        {"audio_inputs", Mode::Async, {"state"}, {}},
        {"check_input_device_present", Mode::Sync, {}, {}},
        {"get_hotkey", Mode::Sync, {"state"}, {}},
        {"get_language", Mode::Sync, {"state"}, {}},
        {"get_theme", Mode::Sync, {"state"}, {}},
        {"set_onboarding_completed", Mode::Sync, {"state"}, {{"completed", ArgKind::Boolean}}},
        {"get_onboarding_completed", Mode::Sync, {"state"}, {}},
        {"get_recording_mode", Mode::Sync, {"state"}, {}},
        {"quit_app", Mode::Inline, {"app"}, {}},
        {"exit_busy", Mode::Inline, {"app"}, {}},
        {"open_url", Mode::Sync, {}, {{"url", ArgKind::Text}}},
        {"open_log_dir", Mode::Async, {"app"}, {}},
        {"open_recordings_dir", Mode::Async, {"app"}, {}},
        {"set_update_available", Mode::Sync, {"app"}, {{"version", ArgKind::Text}}},
        {"set_autostart", Mode::Async, {"app"}, {{"enabled", ArgKind::Boolean}}},
        {"get_autostart", Mode::Async, {"app"}, {}},
        {"frontend_log", Mode::Sync, {}, {{"level", ArgKind::Text}, {"message", ArgKind::Text}}},
        {"system_check", Mode::Sync, {}, {}},
        {"get_pill_state", Mode::Sync, {"state"}, {}},
        {"store_install", Mode::Sync, {}, {}},
        {"check_microphone_permission", Mode::Sync, {}, {}},
        {"check_accessibility", Mode::Sync, {}, {}},
        {"request_microphone_permission", Mode::Async, {}, {}},
        {"open_microphone_settings", Mode::Inline, {}, {}},
        {"open_accessibility_settings", Mode::Inline, {}, {}},
        {"request_accessibility_permission", Mode::Inline, {}, {}},
        {"repair_accessibility", Mode::Sync, {"app"}, {}},
        {"allow_typing", Mode::Async, {}, {}},
        {"test_hotkey_tap", Mode::Async, {}, {}},
        {"feedback_drops", Mode::Sync, {}, {{"enabled", ArgKind::Boolean}}},
        {"feedback_capabilities", Mode::Sync, {}, {}},
        {"feedback_voice_cancel", Mode::Sync, {}, {}},
        {"feedback_screen_permission", Mode::Sync, {}, {}},
        {"meeting_calendar_status", Mode::Sync, {"app"}, {}},
        {"meeting_call_offer", Mode::Sync, {}, {}},
        {"get_translate_mode", Mode::Sync, {}, {}},
        {"set_translate_mode", Mode::Sync, {"app", "state"}, {{"from", ArgKind::Text}, {"to", ArgKind::Text}}},
        {"cycle_translate_mode", Mode::Sync, {"app", "state"}, {}},
        {"is_translate_active", Mode::Sync, {}, {}},
        {"get_overlay_anchor", Mode::Sync, {"app"}, {}},
        {"set_overlay_compact", Mode::Sync, {"app"}, {{"compact", ArgKind::Boolean}}},
        {"overlay_repaint", Mode::Sync, {"app"}, {}},
        {"set_pill_visible", Mode::Sync, {"app"}, {{"visible", ArgKind::Boolean}}},
        {"show_pill_meter", Mode::Sync, {"app"}, {{"place", ArgKind::OptionalJson}}},
        {"hide_pill_meter", Mode::Sync, {"app"}, {}},
        {"had_account", Mode::Sync, {"state"}, {}},
        {"rewrite_text",
         Mode::Async,
         {"app", "state"},
         {{"text", ArgKind::Text}, {"instruction", ArgKind::Text}, {"screenContext", ArgKind::OptionalText}}},
    };
    return rows;
}

class CommandRegistry : public ::testing::Test {
protected:
    // Runs even when a test stops at a failed ASSERT. Bodies left behind would make the next
    // test's registrations of the same names fail, since a second body is refused.
    void TearDown() override { reset_command_registry_for_tests(); }
};

TEST_F(CommandRegistry, RegisteredCommandsMatchTheirRows) {
    // The application's own registrations first; the rows still without a
    // body get a stand-in, so every expected row is checked.
    register_shell_commands();
    auth::register_auth_commands();
    hotkey::listener::register_hotkey_commands();
    hotkey::register_hotkey_flow_commands();
    hotkey::register_pipeline_commands();
    injector::linux::register_injector_commands();
    register_history_commands();
    register_settings_commands();
    register_app_commands();
    register_permission_commands();
    register_feature_commands();
    register_pill_commands();
    // The callback does nothing here, because the test only inspects rows and never runs a
    // command.
    register_translate_commands([](const vesk::shell::AppHandle&) {});
    for (const auto& row : expected_rows()) {
        if (!has_command_body(row.name)) {
            ASSERT_TRUE(register_command(row.name, [](CommandCall&) { return vesk::shell::Answer::ok(nullptr); }));
        }
    }

    // Goes through what is registered, which by now includes every expected row. A command that
    // has a body but no expected row fails below; a table row that has neither is not visited.
    for (std::string_view name : registered_commands()) {
        SCOPED_TRACE(std::string(name));
        const CommandSpec* table_row = find_command(name);
        // The row is read further down, so a missing one has to end the test here instead of being
        // merely noted.
        ASSERT_NE(table_row, nullptr);
        const ExpectedRow* expected = nullptr;
        for (const auto& r : expected_rows())
            if (r.name == name) expected = &r;
        ASSERT_NE(expected, nullptr) << "a registered command without an expected row";

        EXPECT_EQ(table_row->mode, expected->mode);
        // Both sides are made vectors of the same type, so that a mismatch is reported with the
        // two lists printed in full.
        EXPECT_EQ(std::vector<std::string_view>(table_row->injected.begin(), table_row->injected.end()), expected->injected);
        // Reduces the table's arguments to the pairs that the expected rows hold, keeping their
        // order. A command without arguments gives an empty list on both sides.
        std::vector<std::pair<std::string_view, ArgKind>> args;
        for (const ArgSpec& a : table_row->args) args.emplace_back(a.key, a.kind);
        EXPECT_EQ(args, expected->args);
    }
}

TEST_F(CommandRegistry, RefusesNamesOutsideTheTableAndSecondBodies) {
    auto body = [](CommandCall&) { return vesk::shell::Answer::ok(nullptr); };
    // A well-formed name is not enough; it has to be in the table. The next line shows that the
    // match is exact here too, as a capital letter is refused.
    EXPECT_FALSE(register_command("meeting_play", body));
    EXPECT_FALSE(register_command("Set_theme", body));
    EXPECT_TRUE(register_command("set_theme", body));
    // Refused although it is the same body again: the first registration stands and is not
    // replaced.
    EXPECT_FALSE(register_command("set_theme", body));
    // The refused attempts left no trace, so the one accepted name is all that is listed.
    EXPECT_EQ(registered_commands(), std::vector<std::string_view>{"set_theme"});
    // Called within the test to show that it really removes the body. TearDown then runs it once
    // more on an empty registry.
    reset_command_registry_for_tests();
    EXPECT_FALSE(has_command_body("set_theme"));
}

}  // namespace
}  // namespace vesk_lib::lib
