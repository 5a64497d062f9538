// Dictation into X11 terminals through the real application. xterm and
// VTE terminals answer Shift+Insert by pasting the PRIMARY selection, the
// latest mouse selection, not the clipboard: an old selection there, with
// a line feed that would run it, must not reach the shell, and must still
// be the selection afterwards.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

const std::string k_pasted_transcript = "the double heard this";
const std::string k_old_selection = "rm -rf build\n";

std::string primary_text() { return output_of("xclip -selection primary -o 2>/dev/null"); }

bool have_vte() {
    return std::system("/usr/bin/python3 -c \"import gi; gi.require_version('Vte', '2.91')\" >/dev/null 2>&1") == 0;
}

class TerminalPaste : public AppSession {
protected:
    void TearDown() override {
        terminal.reset();
        selection_owner.reset();
        AppSession::TearDown();
    }

    // The terminal running terminal_input.py, in front.
    void open_terminal(const std::string& name, const std::vector<std::string>& command_before_recorder) {
        recorded = dir / (name + ".txt");
        std::vector<std::string> args = command_before_recorder;
        args.insert(args.end(),
                    {"/usr/bin/python3", (k_support_dir / "terminal_input.py").string(), recorded.string()});
        terminal = std::make_unique<Child>(args, inherited_env(), dir / (name + "-output.txt"));
        const fs::path ready(recorded.string() + ".ready");
        ASSERT_TRUE(eventually([&] { return !read_all(ready).empty(); }, 60s))
            << read_all(dir / (name + "-output.txt"));
        const std::string xid = read_all(ready);
        ASSERT_TRUE(xdotool("windowactivate --sync " + xid + " >/dev/null 2>&1"));
        ASSERT_TRUE(eventually([&] { return output_of("xdotool getactivewindow").find(xid) != std::string::npos; },
                               30s))
            << "the focus is on \"" << output_of("xdotool getactivewindow getwindowname") << "\"";
    }

    // An old mouse selection, served by xclip until someone takes PRIMARY.
    void select_with_the_mouse(const std::string& text) {
        selection_owner = std::make_unique<Child>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "primary", "-i"}, inherited_env(),
            dir / "primary-xclip.txt", text);
        ASSERT_TRUE(eventually([&] { return primary_text() == text; }, 30s))
            << "PRIMARY holds: \"" << primary_text() << "\"";
    }

    void dictate() { dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk); }

    fs::path recorded;
    std::unique_ptr<Child> terminal;
    std::unique_ptr<Child> selection_owner;
};

TEST_F(TerminalPaste, TheDictatedTextReachesXtermAndAVteTerminalAndTheMouseSelectionStays) {
    if (!have_tool("xterm")) GTEST_SKIP() << "xterm is missing (scripts/setup installs it)";
    if (!have_vte()) GTEST_SKIP() << "VTE for Python is missing (scripts/setup installs it)";
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    clipboard_owner = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"}, inherited_env(),
        dir / "xclip.txt", k_users_clipboard);
    ASSERT_TRUE(eventually([&] { return clipboard_text() == k_users_clipboard; }, 30s))
        << "clipboard holds: \"" << clipboard_text() << "\"";

    struct Case {
        const char* name;
        std::vector<std::string> command;  // the recorder's path and file follow
    };
    const Case cases[] = {
        {"xterm", {"xterm", "-e"}},
        {"vte", {"/usr/bin/python3", (k_support_dir / "vte_terminal.py").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_terminal(c.name, c.command);
        select_with_the_mouse(k_old_selection);
        dictate();
        EXPECT_TRUE(eventually([&] { return read_all(recorded) == k_pasted_transcript; }, 60s))
            << "the terminal sent: \"" << read_all(recorded) << "\"\n" << log_text();
        EXPECT_TRUE(eventually([&] { return primary_text() == k_old_selection; }, 30s))
            << "PRIMARY holds: \"" << primary_text() << "\"";
        EXPECT_TRUE(eventually([&] { return clipboard_text() == k_users_clipboard; }, 30s))
            << "clipboard holds: \"" << clipboard_text() << "\"";
        EXPECT_EQ(read_all(recorded), k_pasted_transcript) << "the restore must not paste again";
        terminal.reset();
    }
}

}  // namespace
