// The feature status commands as a page calls them: the fixed capture
// capabilities, the drop switch, the voice-note cancel and the calendar
// status behind the meetings switch.
#include "commands/feature_commands.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/store.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "support/app_state_fixture.h"
#include "support/features_env.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

using namespace vesk_lib;

namespace {

// The value holds the command's result when ok is true and the error otherwise.
struct FeatureReply {
    bool ok = false;
    Json value;
};

using vesk_test::FeaturesEnv;

// Unlike the commands, the shell is not started in SetUp: each test calls start() itself, so it
// can first drop the app state or install a voice-note stopper.
class FeatureCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The drop switch and the other feature state live outside the fixture, so they are reset
        // before and after each test to keep one test's settings from reaching the next.
        lib::reset_feature_state_for_tests();
        auto made = vesk_test::memory_app_state(h.paths.data_dir);
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        // The setup step reads with_state when it runs, not when it is registered, so a test can
        // still clear the flag between SetUp and start().
        h.builder.invoke_handler(lib::invoke_handler).setup([this](const vesk::shell::AppHandle& app) {
            if (with_state) app.manage(state);
            return Status{};
        });
        lib::register_feature_commands();
    }
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        lib::reset_feature_state_for_tests();
    }
    void start() { ASSERT_EQ(h.start(), ""); }

    FeatureReply call(const std::string& command, const Json& args = Json::object()) {
        // An answer that does not parse, or has no "ok", fails the test at once and comes back as
        // a default reply: ok false, value null.
        const Json parsed = Json::parse(h.call("main", command, args.dump()), nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("ok")) {
            ADD_FAILURE() << command;
            return {};
        }
        const bool ok = parsed["ok"].get<bool>();
        return FeatureReply{ok, parsed[ok ? "value" : "error"]};
    }

    // Writes through the connection of the state the commands use, so the next call sees the flag
    // without a restart.
    void store_flag(std::string_view key, std::string_view value) {
        ASSERT_TRUE(state->with_db([&](db::Connection& c) { return config::set_value(c, key, value); }));
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    bool with_state = true;
};

}  // namespace

TEST_F(FeatureCommands, FixedAnswers) {
    start();
    struct Case {
        const char* command;
        const char* value;
    };
    // The answers are compared as dumped text, so the order of the members counts too. "null" is
    // the dump of an empty result.
    const Case cases[] = {
        {"feedback_capabilities", R"({"screenshot":"native","recording":"unavailable","needs_permission":false,"hint":null})"},
        {"feedback_screen_permission", "null"},
        {"feedback_voice_cancel", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const FeatureReply reply = call(c.command);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.value.dump(), c.value);
    }
}

TEST_F(FeatureCommands, TheDropSwitchTakesOnlyABoolean) {
    start();
    EXPECT_FALSE(lib::FEEDBACK_DROPS.load()) << "off until the feedback screen opens";
    struct Case {
        Json enabled;
        bool accepted;
        bool flag_after;
    };
    // The rows run in order on one switch, so each starts from the flag the row before left. The
    // refused values are placed to show a wrong conversion: "false" and 0 arrive while the switch
    // is on, "true" while it is off, and each would flip it if it were taken as a boolean.
    const Case cases[] = {
        {true, true, true},
        {"false", false, true},  // a text is refused and the flag keeps its value
        {nullptr, false, true},
        {0, false, true},
        {false, true, false},
        {"true", false, false},
        {true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled.dump());
        const FeatureReply reply = call("feedback_drops", {{"enabled", c.enabled}});
        EXPECT_EQ(reply.ok, c.accepted) << reply.value;
        if (c.accepted) {
            EXPECT_EQ(reply.value, nullptr);
        } else {
            // rfind with position 0 can match only at the start, so a result of 0 means the error
            // begins with this text. The rest of the message is left open.
            EXPECT_EQ(reply.value.get<std::string>().rfind("invalid args `enabled` for command `feedback_drops`: ", 0),
                      0u)
                << reply.value;
        }
        EXPECT_EQ(lib::FEEDBACK_DROPS.load(), c.flag_after);
    }
    // The last row left the switch on, so the check after this call shows that a refused call
    // without arguments did not turn it off.
    EXPECT_FALSE(call("feedback_drops").ok) << "a missing value is refused too";
    EXPECT_TRUE(lib::FEEDBACK_DROPS.load());
}

TEST_F(FeatureCommands, CancellingAVoiceNoteLogsOnlyWhenOneWasRunning) {
    int stops = 0;
    bool running = false;
    // The stopper stands in for the recorder: it reports whether a note was running and clears the
    // flag in the same step, so a second cancel would find nothing to discard.
    lib::set_voice_note_stopper([&] {
        ++stops;
        return std::exchange(running, false);
    });
    start();
    struct Case {
        bool running;
        bool logs;
    };
    const Case cases[] = {{false, false}, {true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        running = c.running;
        // A new capture in each round starts the count at zero, so a line logged in the second
        // round cannot be counted in the third.
        vesk_test::LogCapture logs;
        EXPECT_EQ(call("feedback_voice_cancel").value, nullptr);
        EXPECT_EQ(logs.matching("[feedback] voice note discarded").size(), c.logs ? 1u : 0u);
        if (c.logs) {
            EXPECT_TRUE(logs.contains("[vesk_lib::feedback_capture][INFO] [feedback] voice note discarded"));
        }
    }
    EXPECT_EQ(stops, 3) << "every cancel asks the recorder to stop";
    EXPECT_FALSE(running);
}

TEST_F(FeatureCommands, TheCalendarStatusFollowsTheMeetingsSwitch) {
    start();
    // With meetings on the command succeeds, yet the calendar itself is still reported as
    // unavailable and off. The switch decides whether there is a status, not what it says.
    const std::string status = R"({"available":false,"access":"denied","on":false})";
    struct Case {
        const char* label;
        const char* server_meetings;   // null: no row
        const char* feature_meetings;  // null: no row
        const char* features_env;      // null: unset
        bool enabled;
    };
    // One source is enough: a local "true" or the environment turns meetings on even when the
    // server row says "false". Stored flags must be exactly "true", so "TRUE" counts as off. The
    // environment is a comma-separated list of whole names with blanks around them ignored:
    // "calls, meetings" matches, "meeting,calls" does not.
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, false},
        {"server flag", "true", nullptr, nullptr, true},
        {"server flag not exactly true", "TRUE", nullptr, nullptr, false},
        {"local flag", "false", "true", nullptr, true},
        {"environment", "false", "false", "calls, meetings", true},
        {"environment without meetings", "false", "false", "meeting,calls", false},
        {"empty environment", "false", "false", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both rows are deleted first, so a null in a case really means no row and not the value
        // left by the case before.
        state->with_db([](db::Connection& conn) {
            return conn.execute("DELETE FROM config WHERE key IN ('server_meetings', 'feature_meetings')");
        });
        if (c.server_meetings) store_flag(config::k_key_server_meetings, c.server_meetings);
        if (c.feature_meetings) store_flag(config::k_key_feature_meetings, c.feature_meetings);
        FeaturesEnv env(c.features_env);
        const FeatureReply reply = call("meeting_calendar_status");
        EXPECT_EQ(reply.ok, c.enabled);
        // The refusal is a JSON text, so its dump carries the quotes written here.
        EXPECT_EQ(reply.value.dump(), c.enabled ? status : R"("meetings_disabled")");
    }
}

TEST_F(FeatureCommands, WithoutTheAppStateOnlyTheEnvironmentSwitchesMeetingsOn) {
    // Must come before start(), where the setup step decides whether the state is managed. Without
    // it there is no database to read flags from, and the command has to answer from the
    // environment instead of failing.
    with_state = false;
    start();
    {
        // The inner block ends this environment before the next one is set, so the two do not
        // overlap.
        FeaturesEnv env(nullptr);
        EXPECT_EQ(call("meeting_calendar_status").value, "meetings_disabled");
    }
    FeaturesEnv env("meetings");
    EXPECT_TRUE(call("meeting_calendar_status").ok);
}
