// Process names from a process table: the command name, the executable's
// name when the command name was cut at the kernel's limit, lower case; and
// whether a process runs the executable a program names for itself.
#include "platform/processes.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

TEST(ProcessName, ReadsTheTableEntriesOfTheProcess) {
    struct Case {
        std::optional<std::string> comm;
        std::optional<std::string> exe;
        std::optional<std::string> name;
    };
    // The executable's name replaces the command name only when the latter has the full 15
    // characters and the former continues it. "google-chrome-s" grows to "google-chrome-stable";
    // "teams-for-linux" is as long, but "electron" does not begin with it, so it stays. "zoom" is
    // short and therefore complete, whatever the link says.
    const Case cases[] = {
        {"Discord\n", "/opt/discord/Discord", "discord"},
        // Started through a link named like the application.
        {"zoom\n", "/usr/bin/parec", "zoom"},
        {"google-chrome-s\n", "/opt/google/chrome/google-chrome-stable", "google-chrome-stable"},
        // Fifteen characters that are the whole name.
        {"teams-for-linux\n", "/usr/lib/teams-for-linux/electron", "teams-for-linux"},
        {std::nullopt, "/usr/bin/Slack (deleted)", "slack"},
        {"skypeforlinux\n", std::nullopt, "skypeforlinux"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    vesk_test::TempDir proc;
    std::uint32_t pid = 100;
    for (const auto& c : cases) {
        // The count goes up before use, so the first folder is 101 and no case ever makes one for
        // 99.
        const auto dir = proc.path() / std::to_string(++pid);
        std::filesystem::create_directories(dir);
        if (c.comm) std::ofstream(dir / "comm") << *c.comm;
        // The link may dangle: its target need not exist, because the name comes from the link's
        // text.
        if (c.exe) std::filesystem::create_symlink(*c.exe, dir / "exe");
        EXPECT_EQ(process_name(pid, proc.path()), c.name) << c.comm.value_or("-") << " " << c.exe.value_or("-");
    }
    // A process without a folder in the table has no name, rather than an empty one.
    EXPECT_EQ(process_name(99, proc.path()), std::nullopt);
}

TEST(ProcessRuns, ComparesTheExecutableOrElseTheCutCommandName) {
    struct Case {
        const char* what;
        std::optional<std::string> comm;
        std::optional<std::string> exe;
        const char* binary;
        bool runs;
    };
    // A readable link decides by itself, so the process called "parec" runs "pacat". Without one,
    // the binary's name is cut to 15 characters before comparing: "teams-for-linux-beta" becomes
    // "teams-for-linux" and matches.
    const Case cases[] = {
        {"the executable's name", "parec\n", "/usr/bin/pacat", "pacat", true},
        {"another executable", "kthreadd\n", "/usr/bin/other", "pacat", false},
        {"a deleted executable", "zoom\n", "/opt/zoom/zoom (deleted)", "zoom", true},
        {"no readable link: the command name", "teams-for-linux\n", std::nullopt, "teams-for-linux-beta", true},
        {"no readable link, another command", "kthreadd\n", std::nullopt, "zoom", false},
        {"no process", std::nullopt, std::nullopt, "zoom", false},
    };
    vesk_test::TempDir proc;
    std::uint32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = proc.path() / std::to_string(++pid);
        // The last case has neither entry and gets no folder, which is how a process that has
        // ended looks.
        if (c.comm || c.exe) std::filesystem::create_directories(dir);
        if (c.comm) std::ofstream(dir / "comm") << *c.comm;
        if (c.exe) std::filesystem::create_symlink(*c.exe, dir / "exe");
        EXPECT_EQ(process_runs(pid, c.binary, proc.path()), c.runs);
    }
}

TEST(ProcessName, NamesThisProcess) {
    // With no folder passed, the name comes from the system's real table. The test's binary may be
    // called anything, so only the presence of a name is checked.
    const auto own = process_name(own_process_id());
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->empty());
}

}  // namespace
}  // namespace vesk::platform
