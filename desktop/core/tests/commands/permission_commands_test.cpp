// The permission commands as a page calls them: fixed answers, the log lines
// that go with them, and the two settings commands, which open nothing
// here without a settings program of the desktop's to start.
#include "commands/permission_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"

using namespace vesk_lib;

namespace {

// Sends each permission command through a started harness as the page "main" would, then checks
// the JSON reply together with the "[cmd] " lines captured from the log. The fixture clears the
// remembered answers, sets the invoke handler and registers the commands before the harness
// starts, and clears registry and answers again once it has stopped. call() reduces a raw reply to
// an ok flag and one JSON value, which is the command's result or its error. The last test also
// puts its own folder in front of PATH to show that a planted program is not run.
struct PermissionReply {
    bool ok = false;
    Json value;
};

// PATH with a private folder in front for one test.
class PathPrefix {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // With PATH "/usr/bin" and the folder "/tmp/x" the result is "/tmp/x:/usr/bin". With PATH
    // unset it is "/tmp/x" alone, since a trailing colon would add the current directory to the
    // search.
    explicit PathPrefix(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("PATH")) m_previous = old;
        setenv("PATH", (dir.string() + (m_previous ? ":" + *m_previous : "")).c_str(), 1);
    }
    ~PathPrefix() {
        if (m_previous)
            setenv("PATH", m_previous->c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    std::optional<std::string> m_previous;
};

class PermissionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        lib::reset_permission_state_for_tests();
        h.builder.invoke_handler(lib::invoke_handler);
        lib::register_permission_commands();
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        lib::reset_permission_state_for_tests();
    }

    // A reply that is not JSON, or has no "ok", fails the test and comes back as not ok with a
    // null value, so the caller's own checks still run.
    PermissionReply call(const std::string& command) {
        const Json parsed = Json::parse(h.call("main", command), nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("ok")) {
            ADD_FAILURE() << command;
            return {};
        }
        const bool ok = parsed["ok"].get<bool>();
        return PermissionReply{ok, parsed[ok ? "value" : "error"]};
    }

    vesk_test::ShellHarness h;
};

}  // namespace

TEST_F(PermissionCommands, AnswerTheFixedValuesOfThisDesktop) {
    struct Case {
        const char* command;
        bool ok;
        const char* value;  // the answer's JSON text
        const char* log;    // the line it writes, or null for none
        const char* why = nullptr;  // the second line: why nothing was opened
    };
    // The quotes are added by hand to match dump(), which holds while the text has nothing JSON
    // would escape. The string must outlive the table below, which keeps its c_str().
    const std::string no_open = "\"" + lib::accessibility_settings_failure() + "\"";
    const Case cases[] = {
        {"check_microphone_permission", true, R"("granted")", "[cmd] check_microphone_permission \u2192 granted"},
        {"check_accessibility", true, "true", "[cmd] check_accessibility \u2192 true"},
        {"request_accessibility_permission", true, "true", "[cmd] request_accessibility_permission \u2192 true"},
        {"repair_accessibility", true, "false", nullptr},
        {"allow_typing", true, "null", nullptr},
        {"test_hotkey_tap", true, "true", nullptr},
        {"open_microphone_settings", false,
         R"("Failed to open: this desktop has no settings page for ms-settings:privacy-microphone")",
         "[cmd] open_microphone_settings", "[cmd] no sound settings are known for this desktop ("},
        {"open_accessibility_settings", false, no_open.c_str(), "[cmd] open_accessibility_settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A new capture for each case keeps the line counts below from including an earlier
        // command's lines.
        vesk_test::LogCapture logs;
        const PermissionReply reply = call(c.command);
        EXPECT_EQ(reply.ok, c.ok);
        // Comparing the dumped text keeps types apart: the boolean true and the string "true"
        // differ here.
        EXPECT_EQ(reply.value.dump(), c.value);
        if (c.log) {
            EXPECT_EQ(logs.matching("[cmd] ").size(), c.why ? 2u : 1u);
            EXPECT_TRUE(logs.contains(c.log));
            if (c.why) {
                EXPECT_TRUE(logs.contains(c.why));
            }
        } else {
            EXPECT_TRUE(logs.matching("[cmd] ").empty());
        }
    }
    EXPECT_TRUE(h.desktop->opened().empty()) << "nothing was handed to the opener";
}

TEST_F(PermissionCommands, TheChecksLogOnlyTheirFirstAnswer) {
    vesk_test::LogCapture logs;
    // Six calls, but one line for each of the two checks: the repeats still answer and leave the
    // log alone.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call("check_microphone_permission").value, "granted");
        EXPECT_EQ(call("check_accessibility").value, true);
    }
    EXPECT_EQ(logs.matching("check_microphone_permission").size(), 1u);
    EXPECT_EQ(logs.matching("check_accessibility").size(), 1u);
    EXPECT_EQ(lib::last_mic_permission().get(), std::optional<std::string>("granted"));
    EXPECT_EQ(lib::last_accessibility_answer().get(), std::optional<std::string>("true"));
}

TEST_F(PermissionCommands, TheMicrophoneRequestAnswersGrantedBetweenItsTwoLines) {
    vesk_test::LogCapture logs;
    const PermissionReply reply = call("request_microphone_permission");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, "granted");
    // The shorter prefix matches both lines, so their order can be checked by index.
    const auto lines = logs.matching("[cmd] request_microphone_permission");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("[cmd] request_microphone_permission (blocking up to 30s)"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("[cmd] request_microphone_permission \u2192 granted"));
}

TEST_F(PermissionCommands, AProgramCalledOpenOnTheSearchPathIsNeverStarted) {
    // Any "open" found first on the path: had it been started, the command
    // would have answered null.
    vesk_test::TempDir bin;
    const auto program = bin / "open";
    // $0 is the script's own path, so running it would leave "open.ran" beside it, the file looked
    // for at the end.
    vesk_test::write_file(program, "#!/bin/sh\ntouch \"$0.ran\"\n");
    ::chmod(program.c_str(), 0755);
    // Declared after bin, so PATH is put back before bin is destroyed.
    PathPrefix path(bin.path());

    vesk_test::LogCapture logs;
    const PermissionReply reply = call("open_accessibility_settings");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Failed to open System Settings: No such file or directory");
    EXPECT_TRUE(logs.contains("[cmd] open_accessibility_settings"));
    EXPECT_FALSE(std::filesystem::exists(bin / "open.ran"));
}
