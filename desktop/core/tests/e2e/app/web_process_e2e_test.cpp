// How many web processes the started application holds, and that a panel
// built hidden at start, whose page shares its web process with the other
// hidden windows, shows its content the first time the user opens it.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app_session.h"
#include "support/process_tree.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

// The main window's page and the pill's have one each; every hidden window
// (the panels, the meeting window) shares a third.
constexpr std::size_t k_max_web_processes = 3;

class WebProcesses : public AppSession {};

TEST_F(WebProcesses, TheHiddenWindowsShareOneAndTheRewritePromptShowsTheSelectionWhenFirstOpened) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();

    // The user selects a sentence and asks for the prompt (Super+Shift+E by default).
    ASSERT_TRUE(xdotool("type --delay 20 'pages share a process'"));
    ASSERT_TRUE(eventually([&] { return editor_text() == "pages share a process"; }, 10s)) << editor_text();
    ASSERT_TRUE(xdotool("key ctrl+a"));
    ASSERT_TRUE(xdotool("key super+shift+e"));

    EXPECT_TRUE(eventually([&] { return shows("Selected \xc2\xb7 4 words"); }, 20s)) << screen_text() << log_text();
    EXPECT_TRUE(shows("\"pages share a process\"")) << screen_text();

    // Every page has been made and loaded by now.
    const auto web = vesk_test::descendants_running(app->pid(), "WebKitWebProcess");
    EXPECT_GE(web.size(), 1u) << "no web process found under the application";
    EXPECT_LE(web.size(), k_max_web_processes);
}

}  // namespace
