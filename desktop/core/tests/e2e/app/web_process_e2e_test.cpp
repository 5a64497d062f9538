// How many web processes the started application holds, and that a panel
// built hidden at start, whose page shares its web process with every other
// window's, shows its content the first time the user opens it.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app_session.h"
#include "support/process_tree.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

// Every window's page, the main window's and the pill's among them, is served
// by one web process.
constexpr std::size_t k_max_web_processes = 1;

class WebProcesses : public AppSession {};

TEST_F(WebProcesses, AllPagesShareOneAndTheRewritePromptShowsTheSelectionWhenFirstOpened) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();

    // The user selects a sentence and asks for the prompt (Super+Shift+E by default).
    ASSERT_TRUE(xdotool("type --delay 20 'pages share a process'"));
    ASSERT_TRUE(eventually([&] { return editor_text() == "pages share a process"; }, 30s)) << editor_text();
    ASSERT_TRUE(xdotool("key ctrl+a"));
    ASSERT_TRUE(xdotool("key super+shift+e"));

    // The prompt quotes the selection it fetched when it was shown; the
    // history shows no such quoted text.
    EXPECT_TRUE(eventually([&] { return shows("\"pages share a process\""); }, 60s)) << screen_text() << log_text();

    // Every page has been made and loaded by now.
    const auto web = vesk_test::descendants_running(app->pid(), "WebKitWebProcess");
    EXPECT_GE(web.size(), 1u) << "no web process found under the application";
    EXPECT_LE(web.size(), k_max_web_processes);
}

}  // namespace
