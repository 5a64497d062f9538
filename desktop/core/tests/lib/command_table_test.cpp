/*
 * Checks the fixed table of commands and the registry that attaches bodies to its names. The first
 * two tests only read the table: one probes lookup by name, the other walks the rows for rules
 * that tie answer kinds, argument kinds and keys together. The last two register bodies and
 * compare the result with the table, so they share registry state that the fixture clears after
 * each test. A command that gains a body also needs an entry in the expected rows, or the
 * comparison fails.
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "auth/session.h"
#include "lib/main_window.h"

namespace vesk_lib::lib {
namespace {

TEST(CommandTable, LookupIsExactAndBytewise) {
    // The name is a std::string so that a case can hold an embedded NUL. Built with length 9,
    // "quit_app" plus its trailing NUL stays nine bytes and must miss, where a plain C string
    // would shrink to the eight bytes that match.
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
        // EXPECT_EQ records a failure and carries on, so a known name that was not found still
        // reaches this point with a null row.
        if (row) {
            EXPECT_EQ(row->name, c.name);
        }
    }
}

// Only the draft-bytes command answers raw bytes and only the draft-add
// command reads a raw body; every injected key is one the dispatcher knows.
TEST(CommandTable, RawBytesRawBodiesAndInjectedKeysAreWhereTheyBelong) {
    const std::set<std::string_view> keys = {k_inject_app, k_inject_state, k_inject_meetings, k_inject_ms};
    for (const CommandSpec& row : command_table()) {
        SCOPED_TRACE(std::string(row.name));
        // Comparing two booleans tests both directions: the named command must answer raw bytes,
        // and no other row may.
        EXPECT_EQ(row.answer == AnswerKind::RawBytes, row.name == "feedback_draft_bytes");
        bool raw_body = false;
        for (const ArgSpec& arg : row.args) {
            raw_body = raw_body || arg.kind == ArgKind::RawBody;
            // A record type is set exactly when the kind is Record, so neither a Record without a
            // type nor a typed argument of another kind passes.
            EXPECT_EQ(arg.kind == ArgKind::Record, arg.record != RecordType::None);
            // A raw body has no key to be looked up by, so its key is empty; every other argument
            // must have one.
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
    std::vector<std::string_view> injected;
    std::vector<std::pair<std::string_view, ArgKind>> args;
};

// The rows live in a function-local static, so references and pointers into them stay valid across
// calls, and their views refer to string literals.
const std::vector<ExpectedRow>& expected_rows() {
    static const std::vector<ExpectedRow> rows = {
        {"set_theme", Mode::Sync, {"app", "state"}, {{"theme", ArgKind::Text}}},
        {"get_history", Mode::Sync, {"state"}, {{"limit", ArgKind::OptionalCount}}},
        {"delete_history_entry", Mode::Sync, {"app"}, {{"id", ArgKind::Integer}}},
        {"meeting_stop", Mode::Async, {"app", "ms"}, {{"id", ArgKind::OptionalText}}},
        {"recordings_notice", Mode::Inline, {"state"}, {}},
        {"sign_out", Mode::Async, {"app", "state", "meetings"}, {{"force", ArgKind::Boolean}}},
        {"meeting_cache_save", Mode::Sync, {"state"}, {{"id", ArgKind::Text}, {"entry", ArgKind::OptionalJson}}},
        {"set_combo_hotkey", Mode::Sync, {"state"}, {{"name", ArgKind::Text}, {"combo", ArgKind::Combo}}},
        {"save_config", Mode::Async, {"app", "state"}, {{"config", ArgKind::Record}}},
        {"feedback_draft_add", Mode::Sync, {}, {{"", ArgKind::RawBody}}},
        {"show_main_window_cmd", Mode::Sync, {"app"}, {{"nav", ArgKind::OptionalText}}},
        {"auth_state", Mode::Sync, {"state"}, {}},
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
    // Runs even when an ASSERT leaves the test early, so bodies from one test cannot make a later
    // registration fail as a duplicate.
    void TearDown() override { reset_command_registry_for_tests(); }
};

TEST_F(CommandRegistry, RegisteredCommandsMatchTheirRows) {
    // The application's own registrations first; the rows still without a
    // body get a stand-in, so every expected row is checked.
    register_shell_commands();
    auth::register_auth_commands();
    for (const auto& row : expected_rows()) {
        // A second body for the same name is refused, so registering over an existing one would
        // fail the ASSERT and end the test.
        if (!has_command_body(row.name)) {
            ASSERT_TRUE(register_command(row.name, [](CommandCall&) { return vesk::shell::Answer::ok(nullptr); }));
        }
    }

    // Walking the registered names rather than the expected rows is what catches a body nobody
    // described here.
    for (std::string_view name : registered_commands()) {
        SCOPED_TRACE(std::string(name));
        const CommandSpec* table_row = find_command(name);
        ASSERT_NE(table_row, nullptr);
        const ExpectedRow* expected = nullptr;
        for (const auto& r : expected_rows())
            if (r.name == name) expected = &r;
        ASSERT_NE(expected, nullptr) << "a registered command without an expected row";

        EXPECT_EQ(table_row->mode, expected->mode);
        // Order counts as well as content: {"app", "state"} does not equal {"state", "app"}.
        EXPECT_EQ(std::vector<std::string_view>(table_row->injected.begin(), table_row->injected.end()), expected->injected);
        std::vector<std::pair<std::string_view, ArgKind>> args;
        for (const ArgSpec& a : table_row->args) args.emplace_back(a.key, a.kind);
        // Keys and kinds are compared in order; the record type of a Record argument is not part
        // of this check.
        EXPECT_EQ(args, expected->args);
    }
}

TEST_F(CommandRegistry, RefusesNamesOutsideTheTableAndSecondBodies) {
    auto body = [](CommandCall&) { return vesk::shell::Answer::ok(nullptr); };
    EXPECT_FALSE(register_command("meeting_play", body));
    EXPECT_FALSE(register_command("Set_theme", body));
    EXPECT_TRUE(register_command("set_theme", body));
    EXPECT_FALSE(register_command("set_theme", body));
    // Of the four attempts only the third succeeded, so the list holds one name, and the refused
    // duplicate did not add a second entry.
    EXPECT_EQ(registered_commands(), std::vector<std::string_view>{"set_theme"});
    reset_command_registry_for_tests();
    EXPECT_FALSE(has_command_body("set_theme"));
}

}  // namespace
}  // namespace vesk_lib::lib
