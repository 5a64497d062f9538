// The application commands as a page calls them, on the headless desktop:
// links, folders, the tray's update item, start at log-in, front-end log
// lines, the fixed system check, the pill's state and the quit.
#include "commands/app_commands.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "config/store.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "platform/audio.h"
#include "platform/fake/fake_audio.h"
#include "support/app_state_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The same id creates the tray, fills the managed TrayMenu and finds the tray again in
// tray_menu(); all three must agree.
constexpr const char* k_app_tray = "main-tray";
// Becomes the file name of the autostart entry, so PrivateConfigHome::entry() and the
// application's identity both take it from here.
constexpr const char* k_identifier = "vesk-app-commands-test";

// What a page received for one call.
struct AppReply {
    // Stays false when a reply cannot be read, so a check for success fails then too.
    bool ok = false;
    Json value;  // the answer, or the error value
};

// XDG_CONFIG_HOME pointed at a private folder for one test.
class PrivateConfigHome {
public:
    PrivateConfigHome() {
        // An optional keeps "not set" apart from "set to an empty text", and the destructor treats
        // the two differently. The text is copied because the pointer from getenv may not survive
        // the setenv below.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) m_previous = old;
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    }
    // The variable is put back before the members are destroyed, so it does not name the folder
    // once that is removed.
    ~PrivateConfigHome() {
        if (m_previous)
            setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    // For this suite the path is autostart/vesk-app-commands-test.desktop below the private
    // folder. It is only computed; the file exists while start at log-in is on.
    std::filesystem::path entry() const { return dir / (std::string("autostart/") + k_identifier + ".desktop"); }
    vesk_test::TempDir dir;

private:
    std::optional<std::string> m_previous;
};

// Starts from the smallest context and sets what the autostart entry is named after, so the tests
// work with an entry of their own.
std::shared_ptr<vesk::shell::Context> test_context() {
    auto ctx = vesk_test::minimal_context();
    ctx->identity.identifier = k_identifier;
    ctx->identity.description = "Desktop voice-to-text dictation tool";
    return ctx;
}

using vesk_test::eventually;

// Commands travel as JSON text through the shell to the registered handlers, and the tests then
// look at the headless desktop, the shared state or the log. SetUp only prepares; each test calls
// start() itself, so it can first change the tray, the capture or the environment. The flags in
// state are the same object the handlers see.
class AppCommands : public ::testing::Test {
protected:
    // The harness takes its context when it is constructed, so the identity has to be given here
    // and not in SetUp.
    AppCommands() : h(test_context()) {}

    void SetUp() override {
        auto made = vesk_test::memory_app_state(h.paths.data_dir);
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        // This callback runs inside start(), not here, so with_tray is read with the value the
        // test has given it by then.
        h.builder.invoke_handler(lib::invoke_handler).setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            if (with_tray) {
                app.create_tray({.id = k_app_tray,
                                 .tooltip = "Vesk",
                                 .menu = {{"show", "Show Vesk", true, {}},
                                          vesk::platform::MenuItem::separator(),
                                          {"quit", "Quit Vesk", true, {}}}});
                // The managed TrayMenu tells the update command which tray to change. It is added
                // together with the tray, so a run without a tray lacks both.
                app.manage(std::make_shared<lib::TrayMenu>(lib::TrayMenu{k_app_tray}));
            }
            return Status{};
        });
        lib::register_injected_state<lib::AppState>("state");
        lib::register_app_commands();
    }
    // The shell stops before the registry is emptied, so no call can meet a half-removed command.
    // A test may have stopped the shell already, so h.stop() is called twice in such a run.
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
    }

    void start() { ASSERT_EQ(h.start(), ""); }

    // Sends a command from the page "main" and reads its reply. A reply that is not JSON or has no
    // "ok" is recorded as a failure with the raw text, and the caller goes on with a failed
    // AppReply.
    AppReply call(const std::string& command, const Json& args = Json::object()) {
        const std::string message = h.call("main", command, args.dump());
        const Json parsed = Json::parse(message, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("ok")) {
            ADD_FAILURE() << command << ": " << message;
            return {};
        }
        // The content sits under "value" when the call succeeded and under "error" when it did
        // not.
        return AppReply{parsed["ok"].get<bool>(), parsed[parsed["ok"].get<bool>() ? "value" : "error"]};
    }

    // Asks the shell for its copy of the menu. The desktop holds another, which the update test
    // compares with this one. The tray must exist, so this is not for tests that switch it off.
    std::vector<vesk::platform::MenuItem> tray_menu() { return h.handle->tray(k_app_tray)->menu(); }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    // Change it before start(); afterwards it has no effect.
    bool with_tray = true;
};

}  // namespace

// ---- pure rules --------------------------------------------------------------------------

TEST(PillState, FollowsTheRecordingAndDictationFlags) {
    // The rows of the rule, "any" written as an empty optional; every
    // combination of the four flags must fall under exactly one row.
    struct Row {
        bool recording;
        bool stop;
        // Left empty where the answer does not depend on this flag.
        std::optional<bool> pending;
        std::optional<bool> transcribing;
        lib::PillState answer;
    };
    using P = lib::PillState;
    // Together the rows cover 2 + 4 + 2 + 4 + 2 + 1 + 1 = 16 combinations, each once. A stop under
    // way always means Processing. A recording with a pending press does not show as Recording
    // yet: it is Idle, or Processing while an earlier text is still being transcribed.
    const Row rows[] = {
        {false, false, std::nullopt, false, P::Idle},
        {false, true, std::nullopt, std::nullopt, P::Processing},
        {false, false, std::nullopt, true, P::Processing},
        {true, true, std::nullopt, std::nullopt, P::Processing},
        {true, false, false, std::nullopt, P::Recording},
        {true, false, true, false, P::Idle},
        {true, false, true, true, P::Processing},
    };
    // An empty cell fits both values; a filled one must be equal.
    auto fits = [](std::optional<bool> row, bool value) { return !row || *row == value; };
    for (int bits = 0; bits < 16; ++bits) {
        // Each flag is one bit of the counter. For example 5 is binary 0101, so recording and
        // pending are set, which falls under the Idle row; 13 adds transcribing and falls under
        // Processing.
        const bool recording = bits & 1, stop = bits & 2, pending = bits & 4, transcribing = bits & 8;
        SCOPED_TRACE(testing::Message() << "recording=" << recording << " stop=" << stop << " pending=" << pending
                                        << " transcribing=" << transcribing);
        int matched = 0;
        for (const Row& row : rows) {
            if (row.recording != recording || row.stop != stop || !fits(row.pending, pending) ||
                !fits(row.transcribing, transcribing))
                continue;
            ++matched;
            EXPECT_EQ(lib::pill_state(recording, stop, pending, transcribing), row.answer);
        }
        // Zero would mean a combination without a rule and two an overlap, where the order of the
        // rows would begin to matter.
        EXPECT_EQ(matched, 1);
    }
    // These texts are what get_pill_state answers, so a page depends on their exact spelling.
    EXPECT_EQ(lib::pill_state_text(P::Idle), "idle");
    EXPECT_EQ(lib::pill_state_text(P::Recording), "recording");
    EXPECT_EQ(lib::pill_state_text(P::Processing), "processing");
}

// Names are compared exactly, and whatever is not recognised falls to Debug instead of being
// refused. "warning" and "info " with its trailing space are therefore logged at Debug, where the
// default filter hides them.
TEST(FrontendLogLevel, OnlyTheExactLowerCaseNamesChooseALevel) {
    struct Case {
        const char* level;
        log::Level expected;
    };
    const Case cases[] = {
        {"error", log::Level::Error}, {"warn", log::Level::Warn},     {"info", log::Level::Info},
        {"ERROR", log::Level::Debug}, {"warning", log::Level::Debug}, {"Info", log::Level::Debug},
        {"info ", log::Level::Debug}, {"", log::Level::Debug},        {"debug", log::Level::Debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(lib::frontend_log_level(c.level), c.expected);
    }
}

// ---- commands ----------------------------------------------------------------------------

TEST_F(AppCommands, OpenUrlOpensOnlyTheFourSchemes) {
    start();
    struct Case {
        std::string url;
        // Two kinds of error occur below: the fixed text for a refused link, and a longer one for
        // an accepted scheme that could not be shown.
        std::optional<std::string> error;  // none: answered null
        bool opened;
    };
    const std::string no_link(lib::k_not_a_link_error);
    // The scheme is the text before the first colon, compared exactly. "mailto" has no colon and
    // passes as a whole, ":https" has an empty scheme and is refused, and a leading space or an
    // upper-case letter is enough to refuse the rest. ms-settings passes the check but has its own
    // way of being opened.
    const std::vector<Case> cases = {
        {"https://example.com/a?b=c", std::nullopt, true},
        {"http://example.com", std::nullopt, true},
        {"mailto:someone@example.com", std::nullopt, true},
        {"mailto", std::nullopt, true},  // no colon: the whole text is the scheme
        {"https", std::nullopt, true},
        {"HTTPS://example.com", no_link, false},
        {"Mailto:someone@example.com", no_link, false},
        {"file:///etc/passwd", no_link, false},
        {"javascript:alert(1)", no_link, false},
        {"tel:+4912345", no_link, false},
        {" https://example.com", no_link, false},
        {"httpsx://example.com", no_link, false},
        {"ms-setting:sound", no_link, false},
        {"", no_link, false},
        {":https", no_link, false},
        // Paths and schemes that would run or show local files.
        {"/usr/bin/xterm", no_link, false},
        {"./run.sh", no_link, false},
        {"File:///etc/passwd", no_link, false},
        {"MS-SETTINGS:sound", no_link, false},
        {"ms-settings-x:sound", no_link, false},
        // Accepted, but never handed to the opener: with no program starter
        // installed the sound page has nothing to show it, and other pages
        // have no counterpart here.
        {"ms-settings:sound", "Failed to open: this desktop has no settings page for ms-settings:sound", false},
        {"ms-settings:privacy-webcam", "Failed to open: this desktop has no settings page for ms-settings:privacy-webcam",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The desktop keeps its list of opened addresses for the whole test, so each row compares
        // with the length before its call.
        const auto before = h.desktop->opened().size();
        const AppReply reply = call("open_url", {{"url", c.url}});
        if (c.error) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, *c.error);
        } else {
            EXPECT_TRUE(reply.ok) << reply.value;
            EXPECT_EQ(reply.value, nullptr);
        }
        const auto opened = h.desktop->opened();
        // Also checked for refused links, where the length must not change: an error reply alone
        // would not show that nothing was opened.
        ASSERT_EQ(opened.size(), before + (c.opened ? 1 : 0));
        if (c.opened) {
            EXPECT_EQ(opened.back(), c.url);
        }
    }
}

TEST_F(AppCommands, AFailingOpenerIsReportedNotSwallowed) {
    start();
    // From here the desktop reports that it could not open what it is given, while the link itself
    // is still acceptable.
    h.desktop->set_open_external_result(false);
    const AppReply link = call("open_url", {{"url", "https://example.com"}});
    EXPECT_FALSE(link.ok);
    EXPECT_EQ(link.value, "Failed to open: the system opener could not open https://example.com");

    // The folder goes through the same opener, and the error has the same form with the path in
    // place of the address.
    const AppReply logs = call("open_log_dir");
    EXPECT_FALSE(logs.ok);
    EXPECT_EQ(logs.value, "Failed to open: the system opener could not open " + h.paths.log_dir.string());
}

TEST_F(AppCommands, TheLogFolderIsOpenedButNeverCreated) {
    start();
    // Removed first, so that its absence after the call shows the command did not make it.
    // remove_all is content with a folder that is not there.
    std::filesystem::remove_all(h.paths.log_dir);
    vesk_test::LogCapture logs;
    const AppReply reply = call("open_log_dir");
    EXPECT_TRUE(reply.ok) << reply.value;
    // Checked before back(), which needs at least one element.
    ASSERT_FALSE(h.desktop->opened().empty());
    EXPECT_EQ(h.desktop->opened().back(), h.paths.log_dir.string());
    EXPECT_FALSE(std::filesystem::exists(h.paths.log_dir));
    EXPECT_TRUE(logs.contains("[cmd] open_log_dir \u2192 " + h.paths.log_dir.string()));
}

TEST_F(AppCommands, TheRecordingsFolderIsCreatedWhereTakesAreSavedAndOpened) {
    start();
    const auto folder = h.paths.data_dir / "recordings";
    // Without this check the one below could pass on a folder that was there before the command
    // ran.
    ASSERT_FALSE(std::filesystem::exists(folder));
    vesk_test::LogCapture logs;
    const AppReply reply = call("open_recordings_dir");
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    ASSERT_FALSE(h.desktop->opened().empty());
    EXPECT_EQ(h.desktop->opened().back(), folder.string());
    // The log line says open_recordings_folder although the command is open_recordings_dir, so a
    // search of the log has to use the former.
    EXPECT_TRUE(logs.contains("[cmd] open_recordings_folder \u2192 " + folder.string()));
}

TEST_F(AppCommands, ARecordingsFolderThatCannotBeMadeIsNotOpened) {
    start();
    // A plain file at the folder's path makes the creation fail whatever rights the test runs
    // with, which changed permissions would not do for root.
    vesk_test::write_file(h.paths.data_dir / "recordings", "a file where the folder belongs");
    const AppReply reply = call("open_recordings_dir");
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.value.get<std::string>(), StartsWith("mkdir failed: "));
    // The folder is made before the opener is asked, so a failure there leaves the desktop
    // untouched.
    EXPECT_TRUE(h.desktop->opened().empty());
}

TEST_F(AppCommands, TheUpdateItemIsAddedOnceAtTheTopAndRetitledAfterwards) {
    start();
    vesk_test::LogCapture logs;
    // The first call adds the item with a separator below it; the second finds the item and
    // changes its title only.
    EXPECT_TRUE(call("set_update_available", {{"version", "1.11.0"}}).ok);
    EXPECT_TRUE(call("set_update_available", {{"version", "1.12.0-beta"}}).ok);

    const auto menu = tray_menu();
    // Three entries from the setup and two from the first offer make five. Adding again on the
    // second call would give seven.
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0], (vesk::platform::MenuItem{"update", "Update Vesk to v1.12.0-beta\u2026", true, {}}));
    EXPECT_TRUE(menu[1].is_separator());
    EXPECT_EQ(menu[2].id, "show");
    EXPECT_TRUE(menu[3].is_separator());
    EXPECT_EQ(menu[4].id, "quit");

    // The offer is logged when the item is added and not when it is renamed, so the one line names
    // the first version, 1.11.0.
    EXPECT_EQ(logs.matching("offered in the tray menu").size(), 1u);
    EXPECT_TRUE(logs.contains("[update] v1.11.0 offered in the tray menu"));
    // The shell pushed the final menu to the desktop's tray too.
    h.desktop->sync([] {});
    // The desktop's model is a second copy of the menu. Comparing it with the shell's shows that
    // the change reached what a user would see.
    auto model = h.desktop->tray_model(k_app_tray);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->menu, menu);
}

TEST_F(AppCommands, WithoutATrayTheUpdateOfferFails) {
    // Set before start(), because the setup callback decides there whether to make the tray.
    with_tray = false;
    start();
    // The version itself is fine, so the error can come only from the missing tray menu.
    const AppReply reply = call("set_update_available", {{"version", "2.0.0"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, lib::k_no_tray_menu_error);
}

TEST_F(AppCommands, StartAtLogInIsSwitchedThroughTheAutostartEntry) {
    // Made before the shell starts, so the commands find the private folder and leave the user's
    // own autostart entries alone.
    PrivateConfigHome home;
    start();
    // The private folder is new and has no entry, and a missing entry reads as switched off.
    EXPECT_EQ(call("get_autostart").value, false);
    EXPECT_FALSE(call("store_install").value.get<bool>());

    EXPECT_TRUE(call("set_autostart", {{"enabled", true}}).ok);
    const std::string entry = vesk_test::read_file(home.entry());
    // The running program is the test itself, so the entry must name the test's own path. The
    // newlines on both sides in the check below make it the whole line, with no arguments after
    // the path.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_THAT(entry, HasSubstr("\nExec=" + exe + "\n"));
    EXPECT_EQ(call("get_autostart").value, true);

    EXPECT_TRUE(call("set_autostart", {{"enabled", false}}).ok);
    // Switching off removes the file, and get_autostart below then answers false again.
    EXPECT_FALSE(std::filesystem::exists(home.entry()));
    EXPECT_EQ(call("get_autostart").value, false);
}

TEST_F(AppCommands, StartAtLogInFailuresNameTheirStep) {
    PrivateConfigHome home;
    start();
    // A file where the autostart folder belongs: nothing can be written under it.
    vesk_test::write_file(home.dir / "autostart", "not a folder");
    // The entry would need a folder named "autostart", and a file holds that name, so the write
    // cannot succeed.
    const AppReply on = call("set_autostart", {{"enabled", true}});
    EXPECT_FALSE(on.ok);
    // Only the start is fixed; what follows is the cause of the failure.
    EXPECT_THAT(on.value.get<std::string>(), StartsWith("autostart enable: "));

    // An entry that is a folder with content cannot be removed.
    std::filesystem::remove(home.dir / "autostart");
    // The path of the entry itself becomes a folder here, and the parent folders are made with it.
    // This works only after the blocking file above has been removed.
    std::filesystem::create_directories(home.entry());
    // An empty folder could be removed like a file; with something in it the removal fails.
    vesk_test::write_file(home.entry() / "inside", "x");
    const AppReply off = call("set_autostart", {{"enabled", false}});
    EXPECT_FALSE(off.ok);
    EXPECT_THAT(off.value.get<std::string>(), StartsWith("autostart disable: "));
}

TEST_F(AppCommands, FrontendLinesAreLoggedAtTheirLevelBehindTheUiTag) {
    start();
    vesk_test::LogCapture logs;
    // Lets Debug through for this test, so the fallback level is visible.
    auto logger = log::logger("vesk_lib");
    // The logger is shared by the whole process, so its level is set back to info further down.
    logger->set_level(spdlog::level::debug);
    struct Case {
        const char* level;
        const char* tag;
    };
    // The first three are the recognised names; the other three show the fallback to Debug.
    const Case cases[] = {{"error", "[ERROR]"}, {"warn", "[WARN]"},     {"info", "[INFO]"},
                          {"ERROR", "[DEBUG]"}, {"warning", "[DEBUG]"}, {"", "[DEBUG]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // The level is part of the text, so each row writes a line that can be found apart from
        // the others.
        const std::string message = std::string("page says ") + c.level + "!";
        const AppReply reply = call("frontend_log", {{"level", c.level}, {"message", message}});
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.value, nullptr);
        const auto lines = logs.matching("[ui] " + message);
        // Exactly one, so a line written twice would fail as well.
        ASSERT_EQ(lines.size(), 1u);
        // Checks the order within the line: the logger's name, the level, the "[ui]" tag and then
        // the page's own words.
        EXPECT_THAT(lines[0], HasSubstr("[vesk_lib]" + std::string(c.tag) + " [ui] " + message));
    }
    logger->set_level(spdlog::level::info);

    // At the default filter a Debug line is not written.
    EXPECT_TRUE(call("frontend_log", {{"level", "trace"}, {"message", "hidden"}}).ok);
    // "trace" is not among the recognised names and falls to Debug, which is below info. The call
    // still answers ok, so a page does not learn that its line was dropped.
    EXPECT_FALSE(logs.contains("hidden"));
}

TEST_F(AppCommands, SystemCheckAndStoreInstallAreFixed) {
    start();
    const AppReply check = call("system_check");
    EXPECT_TRUE(check.ok);
    // Compared as text, which fixes the order of the keys too. The values hold on the headless
    // desktop as well, so they are no measurement of the machine.
    EXPECT_EQ(check.value.dump(),
              R"({"mic":true,"x11":true,"xdotool":true,"wayland":false,"keys":true,"typing":true,"toggle":"vesk --toggle"})");
    EXPECT_EQ(call("store_install").value.dump(), "false");
}

TEST_F(AppCommands, ExitBusyAndThePillFollowTheDictationFlags) {
    start();
    struct Case {
        bool stop;
        bool pending;
        bool transcribing;
        const char* busy;
        const char* pill;
    };
    // A pending press alone is neither busy nor visible, since no recording runs. A stop or a
    // transcription makes both answers change together: the dictation counts as busy and the pill
    // shows processing.
    const Case cases[] = {
        {false, false, false, R"({"meeting":false,"dictation":false})", "idle"},
        {true, false, false, R"({"meeting":false,"dictation":true})", "processing"},
        {false, false, true, R"({"meeting":false,"dictation":true})", "processing"},
        {false, true, false, R"({"meeting":false,"dictation":false})", "idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stop << c.pending << c.transcribing);
        // The flags are written straight into the shared state, so no dictation has to run for the
        // commands to see them.
        state->stop_in_progress = c.stop;
        state->press_pending = c.pending;
        state->transcription_busy = c.transcribing;
        EXPECT_EQ(call("exit_busy").value.dump(), c.busy);
        EXPECT_EQ(call("get_pill_state").value, c.pill);
    }
    // Cleared so that the shell is stopped with no dictation marked as under way.
    state->stop_in_progress = false;
    state->press_pending = false;
    state->transcription_busy = false;
}

TEST_F(AppCommands, ThePillReadsTheMicrophoneTake) {
    // The fake host has to be installed, with its default input set, before the capture opens a
    // stream on it.
    auto host = std::make_shared<vesk::platform::FakeAudioHost>();
    vesk::platform::install_audio_host(host);
    const auto mic = host->add_input({.name = "Mic", .config = {.sample_rate = 16000, .channels = 1}});
    host->set_default_input(mic);
    // Put into the state before the start, so the commands see this capture from their first call.
    state->capture = audio::capture::new_audio_capture();
    start();
    ASSERT_TRUE(state->capture->ensure_stream());
    // At 16000 samples a second and one channel, 160 samples are 10 ms of sound.
    const std::vector<float> block(160, 0.1f);
    // A new block is pushed on every try, because a block sent before the stream listens may not
    // be counted. The recording starts only once a first sample has arrived.
    ASSERT_TRUE(eventually([&] {
        host->push_f32_to_device(mic, block);
        return state->capture->first_sample();
    }));
    ASSERT_TRUE(state->capture->start_recording());

    struct Case {
        bool pending;
        bool transcribing;
        const char* pill;
    };
    // These are the rows of the pill rule with recording on and no stop. A transcription still
    // running does not hide the new recording, but a pending press does.
    const Case cases[] = {{false, false, "recording"},
                          {false, true, "recording"},
                          {true, false, "idle"},
                          {true, true, "processing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pending << c.transcribing);
        state->press_pending = c.pending;
        state->transcription_busy = c.transcribing;
        EXPECT_EQ(call("get_pill_state").value, c.pill);
    }
    state->press_pending = false;
    state->transcription_busy = false;
    // A stop wins while the microphone is still recording, so the pill changes before the take has
    // ended.
    state->stop_in_progress = true;
    EXPECT_EQ(call("get_pill_state").value, "processing");
    state->stop_in_progress = false;

    // With the take ended and all flags cleared nothing is left to show, so the pill must fall
    // back to idle.
    ASSERT_TRUE(state->capture->stop_recording());
    EXPECT_EQ(call("get_pill_state").value, "idle");
    // Taken down from the user to the source: first the shell whose commands read the capture,
    // then the capture, then the host its stream belongs to.
    h.stop();
    state->capture.reset();
    vesk::platform::install_audio_host(nullptr);
}

TEST_F(AppCommands, QuitAnswersAndThenEndsTheApplicationWithCodeZero) {
    start();
    vesk_test::LogCapture logs;
    // The reply has to arrive although the command ends the application, so the exit must come
    // after the answer and not inside the call.
    const AppReply reply = call("quit_app");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, nullptr);
    // Waits for the event loop to end by itself; zero marks a wanted quit and not a failure.
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_TRUE(logs.contains("[cmd] quit_app"));
}
