// The shell's plug-ins: single instance over its socket, start at log-in,
// and the updater's feed rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/plugins/basic.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/updater.h"
#include "shell/process_args.h"
#include "support/shell_harness.h"

using namespace vesk;
using shell::plugins::SingleInstance;
using ::testing::ElementsAre;

TEST(SingleInstancePlugin, ALaterLaunchHandsItsArgumentsToTheFirstAndEnds) {
    vesk_test::ShellHarness first;
    std::promise<std::pair<std::vector<std::string>, std::string>> received;
    first.builder.plugin(std::make_shared<SingleInstance>(
        [&](const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
            EXPECT_TRUE(app.on_main_thread());
            received.set_value({args, cwd});
        }));
    ASSERT_EQ(first.start(), "");

    // The second launch shares the runtime folder and identifier.
    vesk_test::ShellHarness second;
    second.paths.runtime_dir = first.paths.runtime_dir;
    second.builder.paths(second.paths);
    bool ended = false;
    second.builder.plugin(std::make_shared<SingleInstance>(nullptr, [&] { ended = true; }));
    char arg0[] = "/usr/bin/vesk", arg1[] = "--toggle";
    char* argv[] = {arg0, arg1};
    shell::set_process_args(2, argv);
    EXPECT_EQ(second.start(), "plug-in single-instance: another instance is running");
    EXPECT_TRUE(ended);

    auto f = received.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [args, cwd] = f.get();
    EXPECT_THAT(args, ElementsAre("/usr/bin/vesk", "--toggle"));
    EXPECT_FALSE(cwd.empty());
}

TEST(SingleInstancePlugin, AStaleSocketFromACrashedRunIsReplaced) {
    vesk_test::ShellHarness h;
    std::filesystem::create_directories(h.paths.runtime_dir);
    std::filesystem::permissions(h.paths.runtime_dir, std::filesystem::perms::owner_all);
    vesk_test::write_file(SingleInstance::socket_path(h.paths, h.context->identity.identifier), "");
    bool ended = false;
    h.builder.plugin(std::make_shared<SingleInstance>(nullptr, [&] { ended = true; }));
    EXPECT_EQ(h.start(), "");
    EXPECT_FALSE(ended);
}

TEST(AutostartPlugin, EntryIsWrittenQuotedAndRemoved) {
    vesk_test::TempDir dir;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    shell::Identity id;
    id.identifier = "com.plinox.vesk.test";
    id.product_name = "Vesk";
    id.description = "Desktop voice-to-text dictation tool";
    EXPECT_FALSE(*shell::plugins::AutostartPlugin::is_enabled(id));
    ASSERT_TRUE(shell::plugins::AutostartPlugin::enable(id, "/opt/my apps/vesk", {}));
    EXPECT_TRUE(*shell::plugins::AutostartPlugin::is_enabled(id));
    auto text = vesk_test::read_file(dir / "autostart/com.plinox.vesk.test.desktop");
    EXPECT_THAT(text, ::testing::HasSubstr("Exec=\"/opt/my apps/vesk\"\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("Type=Application\n"));
    ASSERT_TRUE(shell::plugins::AutostartPlugin::disable(id));
    EXPECT_FALSE(*shell::plugins::AutostartPlugin::is_enabled(id));
    unsetenv("XDG_CONFIG_HOME");
}

TEST(UpdaterFeed, AddressVersionsAndAnswers) {
    using shell::plugins::UpdaterPlugin;
    auto url = UpdaterPlugin::feed_url("https://api.vesk.app/update/{{target}}-{{arch}}/{{current_version}}", "1.10.18");
    EXPECT_THAT(url, ::testing::MatchesRegex("https://api.vesk.app/update/linux-[a-z0-9_]+/1.10.18"));

    struct VersionCase {
        const char* candidate;
        bool newer;
    };
    for (auto [candidate, newer] : {VersionCase{"1.10.19", true}, VersionCase{"1.11.0", true}, VersionCase{"2.0.0", true},
                                    VersionCase{"1.10.18", false}, VersionCase{"1.9.99", false},
                                    VersionCase{"v1.10.20", true}, VersionCase{"banana", false}}) {
        SCOPED_TRACE(candidate);
        EXPECT_EQ(UpdaterPlugin::is_newer(candidate, "1.10.18"), newer);
    }

    EXPECT_EQ(*UpdaterPlugin::parse_feed(204, "", "1.10.18"), std::nullopt);
    auto update = UpdaterPlugin::parse_feed(
        200, R"({"version":"1.11.0","notes":"Faster.","url":"https://x/p.pkg","signature":"c2ln"})", "1.10.18");
    ASSERT_TRUE(update && *update);
    EXPECT_EQ((*update)->version, "1.11.0");
    EXPECT_EQ((*update)->notes, "Faster.");
    EXPECT_EQ(*UpdaterPlugin::parse_feed(200, R"({"version":"1.10.18","url":"u","signature":"s"})", "1.10.18"),
              std::nullopt);
    EXPECT_EQ(UpdaterPlugin::parse_feed(500, "", "1.10.18").error(), "update feed answered status 500");
    EXPECT_EQ(UpdaterPlugin::parse_feed(200, R"({"version":"1.11.0"})", "1.10.18").error(), "update feed: missing url");
}

TEST(UpdaterPlugin, InstallingIsRefusedOnThisPlatform) {
    vesk_test::ShellHarness h;
    h.context->capability.operations.push_back("updater|install");
    h.builder.plugin(std::make_shared<shell::plugins::UpdaterPlugin>());
    ASSERT_EQ(h.start(), "");
    EXPECT_THAT(h.call("main", "plugin:updater|install"),
                ::testing::HasSubstr(R"("error":"installing update packages is not supported on this platform")"));
}
